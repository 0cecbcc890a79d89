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
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // A pause that ends early once `quit` is set (back-off after failures).
  std::function<void(std::chrono::milliseconds, const std::atomic<bool>& quit)> pause =
      [](std::chrono::milliseconds d, const std::atomic<bool>& quit) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (!quit && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              end - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
        }
      };
  SupervisorTiming timing;
};

void run_supervisor(const SupervisorServices& deps);

// The engine's run settings shared by the supervisor and pairing: program, working folder,
// no console window, standard input from the null device.
platform::ChildSpec engine_spec(const TrayPaths& paths, std::vector<std::string> args);

}  // namespace lumo::tray
