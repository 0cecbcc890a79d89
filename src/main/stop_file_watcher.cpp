/*
 * Polls for a stop file and turns its appearance into a cancellation request, either on the
 * calling thread or on a named worker thread.
 */
#include "main/stop_file_watcher.h"

#include <system_error>

namespace lumo {

bool stop_file_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A failed status call counts as absent; exists() on the status accepts a file of any type.
  return !ec && std::filesystem::exists(st);
}

void watch_stop_file(const std::filesystem::path& path, Cancellation& cancel,
                     const std::function<bool(std::chrono::milliseconds)>& sleep) {
  for (;;) {
    if (stop_file_present(path)) {
      cancel.request();
      return;
    }
    if (!sleep(kStopFilePoll)) return;
  }
}

Result<std::unique_ptr<Worker<Unit>>> start_stop_file_watcher(std::filesystem::path path, Cancellation& cancel) {
  return Worker<Unit>::start("stop-file", [path = std::move(path), &cancel](std::stop_token st) -> Status {
    // The worker ends with success whether the file was seen or sleep_unless_stopped returned
    // false.
    watch_stop_file(path, cancel, [&st](std::chrono::milliseconds d) { return sleep_unless_stopped(st, d); });
    return ok_status();
  });
}

}  // namespace lumo
