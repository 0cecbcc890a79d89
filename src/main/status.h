#pragma once
// `lumo-cap status`: the account as the service sees it, then the local queue.

#include <filesystem>

#include "cloud/account.h"
#include "core/error.h"

namespace lumo {

// Always succeeds. Signed out, the queue's folder is named too, so the user can find it.
Status show_status(const AccountServices& services, const std::filesystem::path& queue);

}  // namespace lumo
