#include <fmt/format.h>

#include <cstdlib>

#include "cloud/config.h"
#include "core/paths.h"
#include "frames/frame_loop.h"
#include "frames/window_choice.h"
#include "main/command_options.h"
#include "main/commands.h"
#include "main/frames_services.h"
#include "main/recording_lock.h"
#include "platform/environment.h"
#include "platform/local_time.h"
#include "platform/random.h"
#include "session/recording_session.h"

namespace lumo {

namespace {

// The frames thread's window choice and frame loop over the engine's services.
FramesFacilities session_frames(const EngineServices& s) {
  FramesFacilities f;
  f.choose_window = [&s](const std::optional<std::string>& title,
                         const std::optional<std::string>& exe) -> std::optional<FramesWindow> {
    auto chosen = choose_window(title, exe, s.desktop.processes, s.desktop.windows, s.console);
    if (!chosen.ok()) return std::nullopt;
    return FramesWindow{chosen->handle, chosen->app};
  };
  f.run_loop = [&s](const FrameLoopRequest& r) -> Result<FramesRunCounts> {
    FrameLoopInputs in;
    in.window = r.window.handle;
    in.app = r.window.app;
    in.local_folder = r.local_folder;
    in.queue_frames_folder = r.frames_dir;
    if (r.video_dir && r.video_blocks)
      in.video = VideoOutput{*r.video_dir, r.video_blocks, r.video_written, r.video_allowed};
    in.fps = r.fps;
    in.novel = r.novelty;
    in.saved_total = r.saved_total;
    in.t0_ticks = static_cast<int64_t>(r.t0);
    LUMO_TRY(FrameLoopCounts counts, run_frame_loop_session(in, r.stop, frame_loop_services(s)));
    return FramesRunCounts{counts.arrived, counts.saved};
  };
  return f;
}

SessionServices session_services(const EngineServices& s, const Cancellation& cancel) {
  std::optional<std::filesystem::path> state_file;
  if (auto v = platform::env_var("LUMO_STATE_FILE")) state_file = utf8_path(*v);
  return SessionServices{
      s.clock,
      s.desktop,
      CaptureEnvironment{&s.audio_endpoints, &s.clock, &s.console},
      [&s] { return authenticated_client(s); },
      [] { return delete_config(); },
      [] { return queue_dir(); },
      [] { return platform::local_time_now(); },
      [] { return platform::new_uuid_v4(); },
      std::move(state_file),
      session_frames(s),
      s.console,
      // Under the tray (a stop file is given) a recording in progress is waited for: failing
      // would only have the tray start the engine again and again.
      [&s, &cancel]() -> Result<bool> {
        static auto* held = new std::unique_ptr<platform::FileLock>();
        const RecordingLockWait wait{platform::env_var("LUMO_STOP_FILE").has_value(), &s.clock, &s.console, &cancel};
        return take_recording_lock(recording_lock_file(), wait, *held);
      },
  };
}

}  // namespace

// The session ends the process itself: a thread that missed its join limit may still be
// running, so nothing is torn down behind it (no static destructors, no joins).
Status command_record(const CommandContext& ctx) {
  LUMO_TRY(RecordOptions options, read_record_options(ctx.args));
  auto* session = new RecordingSession(std::move(options), session_services(ctx.services, ctx.cancel), ctx.cancel);
  Result<int> status = session->run();
  if (!status.ok()) {
    ctx.services.console.err(status.error().report());
    std::_Exit(1);
  }
  std::_Exit(*status);
}

}  // namespace lumo
