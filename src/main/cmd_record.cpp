#include <fmt/format.h>

#include <cstdlib>

#include "cloud/account.h"
#include "cloud/config.h"
#include "core/paths.h"
#include "main/command_options.h"
#include "main/commands.h"
#include "main/frames_services.h"
#include "main/recording_lock.h"
#include "platform/console.h"
#include "platform/data_folders.h"
#include "platform/environment.h"
#include "platform/local_time.h"
#include "platform/random.h"
#include "session/recording_session.h"

namespace lumo {

namespace {

SessionServices session_services(const EngineServices& s, const Cancellation& cancel) {
  std::optional<std::filesystem::path> state_file;
  if (auto v = platform::env_var("LUMO_STATE_FILE")) state_file = utf8_path(*v);
  return SessionServices{
      s.clock,
      s.desktop,
      CaptureServices{&s.audio_endpoints, &s.clock, &s.console},
      [&s] { return authenticated_client(s); },
      [&s] { return delete_config(s.cloud.config_dir); },
      [] { return queue_dir(); },
      [] { return platform::local_time_now(); },
      [] { return platform::new_uuid_v4(); },
      std::move(state_file),
      frame_loop_services(s),
      s.console,
      // Under the tray (a stop file is given) a recording in progress is waited for: failing
      // would only have the tray start the engine again and again.
      [&s, &cancel]() -> Result<RecordingClaim> {
        std::unique_ptr<platform::FileLock> held;
        const RecordingLockWait wait{platform::env_var("LUMO_STOP_FILE").has_value(), &s.clock, &s.console, &cancel};
        RecordingClaim claim;
        LUMO_TRY(claim.taken, take_recording_lock(recording_lock_file(), wait, held, &claim.waited));
        claim.hold = std::shared_ptr<platform::FileLock>(std::move(held));
        return claim;
      },
      []() -> std::optional<size_t> {
        if (!platform::error_stream_is_terminal()) return std::nullopt;
        return platform::error_stream_columns().value_or(80);
      },
      [&s] { return login_identity(s.cloud, s.data_protection); },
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
