#include "cloud/account.h"
#include "main/commands.h"
#include "main/status.h"
#include "platform/data_folders.h"

namespace lumo {

Status command_login(const CommandContext& ctx) { return login(process_account_services(), ctx.cancel.check()); }

Status command_logout(const CommandContext&) { return logout(process_account_services()); }

Status command_status(const CommandContext&) { return show_status(process_account_services(), queue_dir()); }

}  // namespace lumo
