/*
 * Takes the per-data-folder recording lock through an OS file lock and publishes the holder's
 * process id in a side file with the .pid extension, so a second recording can name the holder.
 * take_recording_lock loops: each try either takes the lock and writes the id, or builds the
 * message from the side file and then fails or waits 500 ms before trying again.
 */
#include "main/recording_lock.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "platform/data_folders.h"
#include "platform/process_table.h"

namespace lumo {

namespace {

std::filesystem::path pid_file(const std::filesystem::path& lock_file) {
  auto p = lock_file;
  p.replace_extension(".pid");
  return p;
}

// Only a first line of 1 to 10 digits is trusted: "4321" gives "4321"; a missing file, an empty
// line or "12x" gives "?".
std::string holder_pid(const std::filesystem::path& lock_file) {
  std::ifstream in(pid_file(lock_file), std::ios::binary);
  std::string text;
  std::getline(in, text);
  const bool digits = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
  return digits ? text : "?";
}

}  // namespace

std::filesystem::path recording_lock_file() { return queue_dir().parent_path() / "recording.lock"; }

Result<bool> take_recording_lock(const std::filesystem::path& lock_file, const RecordingLockWait& w,
                                 std::unique_ptr<platform::FileLock>& held, bool* waited) {
  std::error_code ec;
  std::filesystem::create_directories(lock_file.parent_path(), ec);
  bool announced = false;
  while (true) {
    auto attempt = platform::FileLock::try_lock(lock_file);
    if (!attempt.ok()) {
      return std::move(attempt).error().context(
          fmt::format("não consegui abrir a trava de gravação {}", path_utf8(lock_file)));
    }
    if (attempt->first == platform::FileLock::Attempt::kLocked) {
      held = std::move(attempt->second);
      // Written to a temporary name and renamed: a second recording may read it at any moment.
      const auto pid = pid_file(lock_file);
      auto tmp = pid;
      tmp += ".tmp";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << platform::current_process_id() << '\n';
      }
      std::filesystem::rename(tmp, pid, ec);
      // Mirrors `announced`, which is set only when a console line was printed, so without a
      // console this stays false even after waiting.
      if (waited) *waited = announced;
      return true;
    }
    const std::string message = fmt::format("já existe uma gravação em andamento (pid {})", holder_pid(lock_file));
    if (!w.wait) return Error(message);
    if (!announced && w.console) {
      w.console->err(message + "; esperando ela terminar\n");
      announced = true;
    }
    // Five 100 ms sleeps make up the 500 ms between tries; checking the cancellation at each one
    // answers a cancel within about 100 ms.
    for (int i = 0; i < 5; ++i) {
      if (w.cancel == nullptr) {
        w.clock->sleep_for(std::chrono::milliseconds(100));
      } else if (w.clock->sleep_for(std::chrono::milliseconds(100), *w.cancel)) {
        return false;
      }
    }
  }
}

}  // namespace lumo
