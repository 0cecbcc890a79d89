// Browser session files on Linux: the profile folder comes from the browser's own command line
// (`--user-data-dir=`, Firefox's `-profile <dir>`), else from the browser's default folders
// under the home folder; the file is the newest session file of each profile.
//
// These folders belong to the user, but what lies inside them is not trusted: below the
// profile folder nothing is reached through a symbolic link (every step is an openat with
// O_NOFOLLOW, so a link planted there cannot lead out of the profile), only regular files
// owned by this user are read, and only a bounded prefix of each. A profile of another user
// is skipped, and so is a file last written before the browser started: it records an earlier
// run, not what is open now.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lowercase.h"
#include "platform/environment.h"
#include "platform/linux/native_parts.h"

namespace lumo::platform::native_linux {
namespace {

// Chromium resets its session log every few hundred commands, so a real one is far smaller;
// Firefox's compressed store of a few hundred tabs is a few MiB.
constexpr size_t kMaxSessionFileBytes = size_t{8} << 20;
// /proc gives the boot time in whole seconds.
constexpr time_t kStartSlackSeconds = 2;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::optional<std::string> read_whole(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// When the process started, in seconds since the epoch: its start in clock ticks after boot
// (the 22nd field of its stat line) plus the boot time.
std::optional<time_t> process_start(uint32_t pid) {
  const auto stat = read_whole("/proc/" + std::to_string(pid) + "/stat", 4096);
  const auto boot = read_whole("/proc/stat", 1 << 20);
  if (!stat || !boot) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the name start with the third, the state.
  size_t pos = close + 1;
  std::string_view field;
  for (int n = 3; n <= 22; ++n) {
    const auto start = stat->find_first_not_of(' ', pos);
    if (start == std::string::npos) return std::nullopt;
    const auto end = std::min(stat->find(' ', start), stat->size());
    field = std::string_view(*stat).substr(start, end - start);
    pos = end;
  }
  const auto btime = boot->find("\nbtime ");
  if (btime == std::string::npos) return std::nullopt;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  const unsigned long long ticks = std::strtoull(std::string(field).c_str(), nullptr, 10);
  const long long boot_seconds = std::strtoll(boot->c_str() + btime + 7, nullptr, 10);
  const auto since_boot = static_cast<long long>(ticks / static_cast<unsigned long long>(ticks_per_second));
  return static_cast<time_t>(boot_seconds + since_boot);
}

// A folder this user owns, opened whatever links lead to it: the profile's own location is the
// user's choice.
Fd open_own_root(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fd();
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return Fd();
  return fd;
}

// A folder inside `dir`, never through a link, owned by this user.
Fd open_own_subfolder(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return Fd();
  return fd;
}

// A regular file of this user inside `dir`, never through a link; nothing for a pipe or a
// device, which could block or never end.
std::optional<std::string> read_own_file(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  std::string out;
  out.resize(std::min(static_cast<size_t>(st.st_size), kMaxSessionFileBytes));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

struct Candidate {
  std::string name;
  time_t modified = 0;
};

// The regular file named `name` in `dir` (not a link), with its modification time.
std::optional<Candidate> stat_entry(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Candidate{name, st.st_mtim.tv_sec};
}

std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> out;
  const int copy = ::dup(dir);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// The newest of `candidates` written since the browser started (when that is known).
std::optional<Candidate> newest_current(std::vector<Candidate> candidates, std::optional<time_t> started) {
  std::optional<Candidate> best;
  for (auto& c : candidates) {
    if (started && c.modified < *started - kStartSlackSeconds) continue;
    if (!best || c.modified > best->modified) best = std::move(c);
  }
  return best;
}

std::vector<std::string> split_cmdline(const std::string& raw) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    const auto end = std::min(raw.find('\0', start), raw.size());
    out.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A single folder name: no separator, not "." or "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

enum class Family { kNone, kChromium, kFirefox };

struct BrowserKind {
  Family family = Family::kNone;
  // Default user-data folders, relative to the home folder.
  std::vector<std::string_view> folders;
};

BrowserKind browser_kind(std::string_view exe) {
  const std::string name = to_lower(exe);
  if (name == "chromium" || name == "chromium-browser")
    return {Family::kChromium, {".config/chromium", "snap/chromium/common/chromium"}};
  if (name == "chrome" || name == "google-chrome" || name == "google-chrome-stable")
    return {Family::kChromium, {".config/google-chrome"}};
  if (name == "msedge" || name == "microsoft-edge" || name == "microsoft-edge-stable")
    return {Family::kChromium, {".config/microsoft-edge"}};
  if (name == "brave" || name == "brave-browser")
    return {Family::kChromium, {".config/BraveSoftware/Brave-Browser"}};
  if (name == "firefox" || name == "firefox-esr" || name == "firefox-bin")
    return {Family::kFirefox,
            {".mozilla/firefox", "snap/firefox/common/.mozilla/firefox",
             ".var/app/org.mozilla.firefox/.mozilla/firefox"}};
  return {};
}

// Chromium: the newest Sessions/Session_* of the Default profile, every "Profile N" and the
// one the command line names.
void chromium_files(const std::string& user_data, const std::vector<std::string>& args,
                    std::optional<time_t> started, std::vector<BrowserSessionFile>& out) {
  const Fd root = open_own_root(user_data);
  if (!root.valid()) return;
  std::vector<std::string> profiles{"Default"};
  for (auto& name : entry_names(root.get()))
    if (name.starts_with("Profile ")) profiles.push_back(std::move(name));
  auto named = switch_value(args, "--profile-directory");
  if (named && plain_name(*named) && std::find(profiles.begin(), profiles.end(), *named) == profiles.end())
    profiles.push_back(std::move(*named));
  for (const auto& profile : profiles) {
    const Fd folder = open_own_subfolder(root.get(), profile);
    if (!folder.valid()) continue;
    const Fd sessions = open_own_subfolder(folder.get(), "Sessions");
    if (!sessions.valid()) continue;
    std::vector<Candidate> candidates;
    for (const auto& name : entry_names(sessions.get())) {
      if (!name.starts_with("Session_")) continue;
      if (auto c = stat_entry(sessions.get(), name)) candidates.push_back(std::move(*c));
    }
    const auto newest = newest_current(std::move(candidates), started);
    if (!newest) continue;
    if (auto bytes = read_own_file(sessions.get(), newest->name))
      out.push_back({SessionFormat::kChromiumSnss, std::move(*bytes)});
  }
}

// Firefox's default profiles of a profiles folder: each installation's default (profiles.ini
// [Install...] sections, installs.ini), else the profile marked Default=1. The running
// installation cannot be told from here; the start-time check leaves out the others' files.
std::vector<std::string> firefox_default_profiles(const std::string& base) {
  std::vector<std::string> out;
  const Fd root = open_own_root(base);
  if (!root.valid()) return out;
  const auto add = [&](std::string path, bool relative) {
    if (path.empty()) return;
    if (relative) {
      if (path.front() == '/' || path == ".." || path.starts_with("../") || path.find("/../") != std::string::npos ||
          path.ends_with("/.."))
        return;
      path = base + "/" + path;
    }
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  std::optional<std::string> marked;
  bool marked_relative = true;
  for (const char* ini : {"profiles.ini", "installs.ini"}) {
    const auto text = read_own_file(root.get(), ini);
    if (!text) continue;
    std::string section, path;
    bool relative = true, is_default = false;
    const auto end_section = [&] {
      if (section.starts_with("Profile") && is_default && !marked) {
        marked = path;
        marked_relative = relative;
      }
      path.clear();
      relative = true;
      is_default = false;
    };
    size_t start = 0;
    while (start < text->size()) {
      const auto end = std::min(text->find('\n', start), text->size());
      std::string_view line = std::string_view(*text).substr(start, end - start);
      start = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with('[') && line.ends_with(']')) {
        end_section();
        section = std::string(line.substr(1, line.size() - 2));
        continue;
      }
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const auto key = line.substr(0, eq);
      const auto value = line.substr(eq + 1);
      const bool install = std::string_view(ini) == "installs.ini" || section.starts_with("Install");
      if (key == "Default" && install) add(std::string(value), value.empty() || value.front() != '/');
      else if (key == "Default" && value == "1") is_default = true;
      else if (key == "Path") path = value;
      else if (key == "IsRelative") relative = value != "0";
    }
    end_section();
  }
  if (marked) add(*marked, marked_relative);
  return out;
}

// Firefox: the newest of the session store and its recovery copies.
void firefox_files(const std::string& profile, std::optional<time_t> started, std::vector<BrowserSessionFile>& out) {
  const Fd root = open_own_root(profile);
  if (!root.valid()) return;
  std::vector<Candidate> candidates;
  const Fd backups = open_own_subfolder(root.get(), "sessionstore-backups");
  if (backups.valid()) {
    for (const char* name : {"recovery.jsonlz4", "recovery.baklz4"})
      if (auto c = stat_entry(backups.get(), name)) candidates.push_back(std::move(*c));
  }
  // Marked apart from the backups' names, which live one folder down.
  if (auto c = stat_entry(root.get(), "sessionstore.jsonlz4")) candidates.push_back({"/" + c->name, c->modified});
  const auto newest = newest_current(std::move(candidates), started);
  if (!newest) return;
  const bool in_root = newest->name.starts_with('/');
  auto bytes = in_root ? read_own_file(root.get(), newest->name.substr(1)) : read_own_file(backups.get(), newest->name);
  if (bytes) out.push_back({SessionFormat::kFirefoxMozLz4, std::move(*bytes)});
}

std::optional<std::string> firefox_profile_switch(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-profile" || a == "--profile") && i + 1 < args.size()) return args[i + 1];
    if (a.starts_with("-profile=")) return a.substr(9);
    if (a.starts_with("--profile=")) return a.substr(10);
  }
  return std::nullopt;
}

class ProfileBrowserSessions final : public BrowserSessionSource {
 public:
  explicit ProfileBrowserSessions(std::optional<std::string> home) : home_(std::move(home)) {}

  Result<std::vector<BrowserSessionFile>> session_files(uint32_t pid, std::string_view exe) override {
    std::vector<BrowserSessionFile> out;
    const auto kind = browser_kind(exe);
    if (kind.family == Family::kNone) return out;
    const auto raw = read_whole("/proc/" + std::to_string(pid) + "/cmdline", 256 << 10);
    if (!raw)
      return make_error("não foi possível ler a linha de comando do processo {}: {}", pid, std::strerror(errno));
    const auto args = split_cmdline(*raw);
    const auto started = process_start(pid);
    const auto home = home_ ? home_ : env_var("HOME");

    if (kind.family == Family::kChromium) {
      if (auto dir = switch_value(args, "--user-data-dir")) {
        chromium_files(*dir, args, started, out);
      } else if (home) {
        for (auto folder : kind.folders) chromium_files(*home + "/" + std::string(folder), args, started, out);
      }
      return out;
    }
    if (auto profile = firefox_profile_switch(args)) {
      firefox_files(*profile, started, out);
    } else if (home) {
      for (auto folder : kind.folders)
        for (const auto& found : firefox_default_profiles(*home + "/" + std::string(folder)))
          firefox_files(found, started, out);
    }
    return out;
  }

 private:
  std::optional<std::string> home_;
};

}  // namespace

std::unique_ptr<BrowserSessionSource> make_profile_browser_sessions(std::optional<std::string> home) {
  return std::make_unique<ProfileBrowserSessions>(std::move(home));
}

}  // namespace lumo::platform::native_linux
