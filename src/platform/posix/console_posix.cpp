/*
 * Console helpers for POSIX: a terminal check and the column width for stderr, the arguments
 * without the program name, and a handler that turns SIGINT, SIGTERM and SIGHUP into a request on
 * a registered Cancellation.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "platform/console.h"

namespace lumo::platform {

namespace {
// Atomic because the signal handler reads it; the last Cancellation installed wins.
std::atomic<Cancellation*> g_cancel{nullptr};

void on_signal(int) {
  if (Cancellation* c = g_cancel.load()) c->request();
}
}  // namespace

bool error_stream_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<size_t> error_stream_columns() {
  winsize size{};
  // A width of 0 is reported as unknown.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size_t{size.ws_col};
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

void prepare_console_output() {}

bool install_console_control_handler(Cancellation& cancel) {
  g_cancel.store(&cancel);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets interrupted system calls resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  bool ok = sigaction(SIGINT, &sa, nullptr) == 0;
  ok = sigaction(SIGTERM, &sa, nullptr) == 0 && ok;
  // SIGHUP stands in for the console being closed.
  ok = sigaction(SIGHUP, &sa, nullptr) == 0 && ok;
  return ok;
}

}  // namespace lumo::platform
