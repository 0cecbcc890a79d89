#include "cloud/account.h"
#include "main/commands.h"

namespace lumo {

Status command_login(const CommandContext& ctx) { return login(process_account_services(), ctx.cancel.check()); }

Status command_logout(const CommandContext&) { return logout(process_account_services()); }

Status command_status(const CommandContext&) { return status(process_account_services()); }

}  // namespace lumo
