#include "main/commands.h"

namespace lumo {

Status command_flush(const CommandContext&) { return command_not_available("flush"); }

}  // namespace lumo
