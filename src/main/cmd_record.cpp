#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "main/command_options.h"
#include "main/commands.h"
#include "session/recording_session.h"

namespace lumo {

// The session ends the process itself: a thread that missed its join limit may still be
// running, so nothing is torn down behind it (no static destructors, no joins).
Status command_record(const CommandContext& ctx) {
  LUMO_TRY(RecordOptions options, read_record_options(ctx.args));
  auto* session = new RecordingSession(std::move(options), process_session_services(FramesFacilities{}), ctx.cancel);
  Result<int> status = session->run();
  std::fflush(stdout);
  if (!status.ok()) {
    fmt::print(stderr, "{}", status.error().report());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stderr);
  std::_Exit(*status);
}

}  // namespace lumo
