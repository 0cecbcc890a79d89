#pragma once
// File lock facility: an exclusive lock on one file that the operating system drops when the
// holder closes it or dies, so a crashed process never leaves a folder locked for good.
// POSIX: flock(LOCK_EX | LOCK_NB) on the open file; Windows: LockFileEx with
// LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY on the file's first byte.
//
// The lock belongs to the open file, not to the process: a second FileLock on the same path in
// the same process is refused like one in another process.
//
// Thread-safety: a FileLock is owned by one thread at a time; try_lock may be called from any.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/error.h"

namespace lumo::platform {

class FileLock {
 public:
  enum class Attempt { kLocked = 1, kBusy };

  // Opens `path` (creating it when missing; an existing file that cannot be written is opened
  // for reading) and tries to lock it without waiting. kBusy: someone else holds it. An error
  // carries the system's text (missing folder, read-only disk that lacks the file, ...).
  static Result<std::pair<Attempt, std::unique_ptr<FileLock>>> try_lock(const std::filesystem::path& path);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Unlocks and closes the file; idempotent. The file itself is left in place.
  void release();
  bool held() const { return handle_ != kNoHandle; }

 private:
  static constexpr intptr_t kNoHandle = -1;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNoHandle;  // a file descriptor or a HANDLE, depending on the system
};

}  // namespace lumo::platform
