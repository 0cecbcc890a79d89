#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "frames/frame_loop.h"
#include "frames/window_choice.h"
#include "main/command_options.h"
#include "main/commands.h"
#include "session/recording_session.h"

namespace lumo {

namespace {

// The frames thread's window choice and frame loop over the compiled backend.
FramesFacilities system_frames() {
  FramesFacilities f;
  f.choose_window = [](const std::optional<std::string>& title,
                       const std::optional<std::string>& exe) -> std::optional<FramesWindow> {
    auto chosen = choose_window(title, exe);
    if (!chosen.ok()) return std::nullopt;
    return FramesWindow{chosen->handle, chosen->app};
  };
  f.run_loop = [](const FrameLoopRequest& r) -> Result<FramesRunCounts> {
    FrameLoopInputs in;
    in.window = r.window.handle;
    in.app = r.window.app;
    in.local_folder = r.local_folder;
    in.queue_frames_folder = r.frames_dir;
    if (r.video_dir && r.video_blocks) in.video = VideoOutput{*r.video_dir, r.video_blocks};
    in.fps = r.fps;
    in.novel = r.novelty;
    in.t0_ticks = static_cast<int64_t>(r.t0);
    LUMO_TRY(FrameLoopCounts counts, run_frame_loop_session(in, r.stop));
    return FramesRunCounts{counts.arrived, counts.saved};
  };
  return f;
}

}  // namespace

// The session ends the process itself: a thread that missed its join limit may still be
// running, so nothing is torn down behind it (no static destructors, no joins).
Status command_record(const CommandContext& ctx) {
  LUMO_TRY(RecordOptions options, read_record_options(ctx.args));
  auto* session = new RecordingSession(std::move(options), process_session_services(system_frames()), ctx.cancel);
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
