#include "main/commands.h"

namespace lumo {

Status command_frames(const CommandContext&) { return command_not_available("frames"); }

}  // namespace lumo
