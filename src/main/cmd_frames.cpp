#include "main/command_options.h"
#include "main/commands.h"

namespace lumo {

// Options are checked first, as the finished command does; frame capture is not in this
// build yet.
Status command_frames(const CommandContext& ctx) {
  LUMO_TRY(FramesOptions options, read_frames_options(ctx.args));
  (void)options;
  return command_not_available("frames");
}

}  // namespace lumo
