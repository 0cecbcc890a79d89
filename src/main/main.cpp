// lumo-cap: the recorder engine's entry. One process runs one command and ends.

#include <cstdlib>

#include <fmt/format.h>

#include "core/console.h"
#include "core/numbers.h"
#include "core/paths.h"
#include "main/dispatch.h"
#include "main/services.h"
#include "main/stop_file_watcher.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "spool/crash_point.h"
#include "platform/wake_event.h"

int main(int argc, char** argv) {
  using namespace lumo;
  platform::prepare_console_output();
  const ArgList args(platform::process_arguments(argc, argv));
  // Crash-consistency tests stop the engine between two steps of the queue; not a number: inert.
  if (auto text = platform::env_var("LUMO_TEST_CRASH_AFTER")) {
    if (auto steps = parse_u64(*text)) arm_crash_point(*steps);
  }

  // Lives until exit: the signal handler and the watcher point at it.
  static Cancellation cancel(platform::make_wake_event());
  (void)platform::install_console_control_handler(cancel);
  // Never destroyed: threads left behind at exit may still print or use a facility.
  auto* console = new StdioConsole();
  auto backend = platform::make_backend(chosen_backend_kind());
  if (!backend.ok()) {
    console->err(fmt::format("Error: {:#}\n", backend.error()));
    return 1;
  }
  const EngineServices& services = *new EngineServices(engine_services(*console, *new platform::Backend(std::move(*backend))));

  std::unique_ptr<Worker<Unit>> watcher;
  if (auto stop_file = platform::env_var("LUMO_STOP_FILE")) {
    auto started = start_stop_file_watcher(utf8_path(*stop_file), cancel);
    if (!started.ok()) {
      console->err("failed to spawn thread\n");
      return 101;
    }
    watcher = std::move(*started);
  }
  const int status = run_engine(args, cancel, services);
  if (watcher) {
    watcher->request_stop();
    (void)watcher->join_for(std::chrono::seconds(1));
  }
  return status;
}
