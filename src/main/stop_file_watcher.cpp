#include "main/stop_file_watcher.h"

#include <system_error>

namespace lumo {

bool stop_file_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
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

Status start_stop_file_watcher(const std::filesystem::path& path, Cancellation& cancel) {
  try {
    std::thread([path, &cancel] {
      watch_stop_file(path, cancel, [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return true;
      });
    }).detach();
  } catch (const std::system_error&) {
    return Error("failed to spawn thread");
  }
  return ok_status();
}

}  // namespace lumo
