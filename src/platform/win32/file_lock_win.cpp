#include <windows.h>

#include "platform/file_lock.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform {

Result<std::pair<FileLock::Attempt, std::unique_ptr<FileLock>>> FileLock::try_lock(
    const std::filesystem::path& path) {
  // FILE_SHARE_DELETE lets the folder's owner delete the file while another process only
  // waits on it; the lock itself is the byte range, not the sharing mode.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED || e == ERROR_WRITE_PROTECT) {
      h = CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) e = GetLastError();
    }
    if (h == INVALID_HANDLE_VALUE) return win32::win32_error("", e);
  }
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING)
      return std::pair{Attempt::kBusy, std::unique_ptr<FileLock>()};
    return win32::win32_error("", e);
  }
  return std::pair{Attempt::kLocked, std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<intptr_t>(h)))};
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ == kNoHandle) return;
  // Closing the handle releases its locks.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
}

}  // namespace lumo::platform
