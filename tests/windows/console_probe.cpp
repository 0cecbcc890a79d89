// Installs the engine's console control handler and reports every interrupt it counts, so
// the Wine tests can deliver Ctrl+C (Wine turns SIGINT into a console control event) and see
// that each one is counted and none ends the process. Exits 0 after two, 3 after 20 s.

#include <windows.h>

#include <cstdio>

#include "core/cancellation.h"
#include "platform/console.h"
#include "platform/wake_event.h"

int main() {
  static lumo::Cancellation cancel(lumo::platform::make_wake_event());
  if (!lumo::platform::install_console_control_handler(cancel)) {
    std::puts("handler refused");
    return 2;
  }
  std::puts("pronto");
  std::fflush(stdout);
  uint32_t seen = 0;
  for (int i = 0; i < 2000 && seen < 2; ++i) {
    if (cancel.interrupts() != seen) {
      seen = cancel.interrupts();
      std::printf("interrupções=%u cancelado=%d\n", seen, cancel.requested() ? 1 : 0);
      std::fflush(stdout);
    }
    Sleep(10);
  }
  return seen == 2 ? 0 : 3;
}
