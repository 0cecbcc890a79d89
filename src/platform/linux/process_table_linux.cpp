// The process table from /proc: one numeric folder per process (threads are not listed there),
// its parent from `stat`, its name from the `exe` link.
//
// The name is the executable's file name, never the command line: Chromium and Electron
// rewrite argv of their children, Firefox renames their `comm` ("Web Content"), but the exe
// link still names the program. Where the link cannot be read (another user's process, a
// kernel thread, a non-dumpable sandboxed child) the name is `comm`, which the kernel cuts to
// 15 bytes.
//
// A snapshot of a few hundred processes runs every couple of seconds while the engine waits
// for a meeting, so this reads with bare system calls into stack buffers, relative to the
// open /proc folder, and takes `comm` from the `stat` line it reads anyway.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/linux/native_parts.h"

namespace lumo::platform::native_linux {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<uint32_t> parse_pid(const char* text) {
  if (*text == '\0') return std::nullopt;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The whole of a small /proc file; nullopt when it cannot be opened or read (the process
// is gone). /proc files have no size, so one read into the buffer gives what fits.
std::optional<std::string_view> read_small(int proc_fd, const char* path, char* buffer, size_t size) {
  const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string_view(buffer, static_cast<size_t>(n));
}

struct StatFields {
  std::string_view comm;
  uint32_t parent = 0;
};

// "pid (comm) state ppid ...": comm may hold spaces and parentheses, so it ends at the last
// ')' of the line.
std::optional<StatFields> parse_stat(std::string_view line) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields out;
  out.comm = line.substr(open + 1, close - open - 1);
  std::string_view rest = line.substr(close + 1);  // " S 1234 ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  uint64_t parent = 0;
  size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    parent = parent * 10 + static_cast<uint64_t>(rest[digits] - '0');
    if (parent > UINT32_MAX) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  out.parent = static_cast<uint32_t>(parent);
  return out;
}

// The exe link's file name, without the " (deleted)" the kernel appends once the file was
// replaced (an updated browser keeps running from the old one).
std::optional<std::string_view> exe_name(int proc_fd, const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlinkat(proc_fd, path, buffer, size);
  if (n <= 0) return std::nullopt;
  std::string_view target(buffer, static_cast<size_t>(n));
  if (target.ends_with(kDeletedSuffix)) target.remove_suffix(kDeletedSuffix.size());
  if (const auto slash = target.rfind('/'); slash != std::string_view::npos) target.remove_prefix(slash + 1);
  if (target.empty()) return std::nullopt;
  return target;
}

class ProcTable final : public ProcessTableSource {
 public:
  Result<std::vector<ProcessEntry>> snapshot() override {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return make_error("não foi possível listar os processos: /proc: {}", std::strerror(errno));
    const int proc_fd = ::dirfd(dir);
    std::vector<ProcessEntry> out;
    out.reserve(512);
    char path[32];
    char stat_buffer[1024];
    char link_buffer[4096];
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) {
          const int err = errno;
          ::closedir(dir);
          return make_error("não foi possível listar os processos: /proc: {}", std::strerror(err));
        }
        break;
      }
      const auto pid = parse_pid(entry->d_name);
      if (!pid) continue;
      // A process that ends between readdir and these reads is simply not listed.
      std::snprintf(path, sizeof path, "%u/stat", *pid);
      const auto line = read_small(proc_fd, path, stat_buffer, sizeof stat_buffer);
      if (!line) continue;
      const auto fields = parse_stat(*line);
      if (!fields) continue;
      std::snprintf(path, sizeof path, "%u/exe", *pid);
      const auto exe = exe_name(proc_fd, path, link_buffer, sizeof link_buffer);
      out.push_back({*pid, fields->parent, std::string(exe ? *exe : fields->comm)});
    }
    ::closedir(dir);
    return out;
  }
};

}  // namespace

std::unique_ptr<ProcessTableSource> make_proc_process_table() { return std::make_unique<ProcTable>(); }

}  // namespace lumo::platform::native_linux
