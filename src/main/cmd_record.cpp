#include "main/commands.h"

namespace lumo {

Status command_record(const CommandContext&) { return command_not_available("record"); }

}  // namespace lumo
