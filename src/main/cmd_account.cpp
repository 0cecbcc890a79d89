#include "main/commands.h"

namespace lumo {

Status command_login(const CommandContext&) { return command_not_available("login"); }

Status command_logout(const CommandContext&) { return command_not_available("logout"); }

Status command_status(const CommandContext&) { return command_not_available("status"); }

}  // namespace lumo
