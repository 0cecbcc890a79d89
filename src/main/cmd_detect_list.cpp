#include "main/commands.h"

namespace lumo {

Status command_list(const CommandContext&) { return command_not_available("list"); }

Status command_detect(const CommandContext&) { return command_not_available("detect"); }

}  // namespace lumo
