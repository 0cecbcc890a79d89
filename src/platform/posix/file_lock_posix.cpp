/*
 * An exclusive lock on a file through flock: try_lock opens or creates the file and tries the lock
 * without waiting. It returns kBusy when another open file description already holds the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.h"

namespace lumo::platform {

namespace {
Error errno_error(int e) { return Error(std::error_code(e, std::generic_category()).message()); }
}  // namespace

Result<std::pair<FileLock::Attempt, std::unique_ptr<FileLock>>> FileLock::try_lock(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // On a read-only filesystem or without write permission the file is opened read-only, which
  // flock still accepts.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    // kBusy comes with no FileLock; the descriptor is already closed.
    if (e == EWOULDBLOCK) return std::pair{Attempt::kBusy, std::unique_ptr<FileLock>()};
    return errno_error(e);
  }
  return std::pair{Attempt::kLocked, std::unique_ptr<FileLock>(new FileLock(fd))};
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ == kNoHandle) return;
  // Closing the last descriptor of the open file drops the flock.
  ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

}  // namespace lumo::platform
