#include "main/command_options.h"
#include "main/commands.h"

namespace lumo {

// The options are checked now so a malformed value is reported as it will be once the
// recording session is in; the session itself is not in this build yet.
Status command_record(const CommandContext& ctx) {
  LUMO_TRY(RecordOptions options, read_record_options(ctx.args));
  (void)options;
  return command_not_available("record");
}

}  // namespace lumo
