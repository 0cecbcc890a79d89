#pragma once
// The recorder supervisor: one thread that keeps `lumo-cap record --auto` running while the
// computer is connected and automatic recording is not paused. It runs `flush` before the
// first run and after a hang, follows the agent state file and the account into TrayState,
// shows the recording and disconnection notices, stops the engine through the stop file (on
// pause, disconnection, quit, or when another account has been connected; killing it when it
// has not exited 120 s later, or when it has been "enviando" for more than 900 s), and
// restarts failed runs with a growing pause. A flush gets the stop file too and is ended on
// quit the same way.
//
// Threads: run_supervisor is the thread body; it owns its copy of the dependencies and shares
// only TrayShared and the shell (both by shared_ptr). It returns once it sees quit_requested at
// the top of its loop, after setting supervisor_finished.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/tray_shell.h"
#include "tray/tray_paths.h"
#include "tray/tray_state.h"

namespace lumo::tray {

struct SupervisorTiming {
  std::chrono::milliseconds poll{700};
  std::chrono::milliseconds idle{1000};
  std::chrono::milliseconds failed_start_pause{30'000};
  std::chrono::milliseconds stop_limit{120'000};
  std::chrono::milliseconds upload_hang_limit{900'000};
  std::chrono::milliseconds quick_failure{20'000};
  std::chrono::milliseconds backoff_step{5'000};
  std::chrono::milliseconds backoff_cap{60'000};
};

using SpawnFn = std::function<Result<std::unique_ptr<platform::ChildProcess>>(const platform::ChildSpec&)>;

struct SupervisorServices {
  TrayPaths paths;
  std::function<std::filesystem::path()> copies_folder;
  std::shared_ptr<TrayShared> shared;
  std::shared_ptr<platform::TrayShell> shell;
  SpawnFn spawn;
  // The services' clock: the limits' time and every pause, which a quit cuts short.
  // Process-lived (the real clock) or outliving the supervisor's thread (a test's fake).
  platform::Clock* clock = nullptr;
  SupervisorTiming timing;
};

void run_supervisor(const SupervisorServices& deps);

// The engine's run settings shared by the supervisor and pairing: program, working folder,
// no console window, standard input from the null device.
platform::ChildSpec engine_spec(const TrayPaths& paths, std::vector<std::string> args);

}  // namespace lumo::tray
