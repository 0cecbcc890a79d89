// Install pieces both Linux desktops share: the flock instance lock and the folder removal
// that outlives the process.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_parts.h"

namespace lumo::platform::posix {
namespace {

class FileLock final : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<InstanceLock> take_file_instance_lock(const std::filesystem::path& folder, const std::string& name,
                                                      bool& already_held) {
  already_held = false;
  std::string file_name = name;
  for (char& c : file_name) {
    if (c == '\\' || c == '/') c = '_';
  }
  const auto file = folder / (file_name + ".lock");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    already_held = errno == EWOULDBLOCK;
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileLock>(fd);
}

void remove_folder_later(const std::filesystem::path& folder) {
  // The folder travels as an argument, never inside the script text.
  const pid_t pid = ::fork();
  if (pid != 0) return;
  ::setsid();
  const char* argv[] = {"/bin/sh", "-c", "sleep 2; rm -rf -- \"$1\"", "sh", folder.c_str(), nullptr};
  ::execv("/bin/sh", const_cast<char* const*>(argv));
  ::_exit(127);
}

}  // namespace lumo::platform::posix
