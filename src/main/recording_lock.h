#pragma once
// The per-user recording lock: one connected recording at a time per data folder, so one
// meeting is never recorded and uploaded twice. It is an OS file lock (platform/file_lock.h),
// which the system drops when the holder dies; the holder's process id is written to a file
// beside it (the lock itself cannot be read on Windows while held) for the message a second
// recording prints.

#include <filesystem>
#include <memory>

#include "core/cancellation.h"
#include "core/console.h"
#include "core/error.h"
#include "platform/clock.h"
#include "platform/file_lock.h"

namespace lumo {

// <data folder>/recording.lock, the data folder being the queue's parent.
std::filesystem::path recording_lock_file();

struct RecordingLockWait {
  bool wait = false;  // wait for the holder instead of failing (a run under the tray)
  platform::Clock* clock = nullptr;
  Console* console = nullptr;
  const Cancellation* cancel = nullptr;
};

// Takes the lock at `lock_file` (creating its folder) and keeps it in `held`. When another
// process holds it: the error "já existe uma gravação em andamento (pid N)" (N read from the
// side file, "?" when unknown); with `w.wait`, one line on the console instead, then a new try
// every 500 ms until the lock is taken (true) or the cancellation is requested (false).
// `waited`, when given, is set when the lock was taken only after waiting for its holder.
Result<bool> take_recording_lock(const std::filesystem::path& lock_file, const RecordingLockWait& w,
                                 std::unique_ptr<platform::FileLock>& held, bool* waited = nullptr);

}  // namespace lumo
