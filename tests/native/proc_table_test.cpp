// The /proc process table against real processes this test starts: names from the exe link
// whatever the command line or comm says, comm where the link is refused, processes that end
// during the walk, and a /proc that cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/native_parts.h"
#include "support/temp_dir.h"

namespace lumo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<ProcessEntry> find_pid(const std::vector<ProcessEntry>& entries, uint32_t pid) {
  for (const auto& e : entries)
    if (e.pid == pid) return e;
  return std::nullopt;
}

// Polls `done` every 10 ms for at most 10 s.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

char proc_state(pid_t pid) {
  char buffer[512];
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return '?';
  const std::string line(buffer, static_cast<size_t>(n));
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

std::string comm_of(pid_t pid) {
  char buffer[64];
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return {};
  std::string text(buffer, static_cast<size_t>(n));
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

std::string exe_target(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A child of this test, killed and reaped when the test ends, whatever happens.
class Child {
 public:
  explicit Child(const std::function<void()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      body();
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Drops the named capabilities from the calling thread's effective set while it lives, so a
// suite run as root meets the same refusals as an ordinary user.
class WithoutCapabilities {
 public:
  explicit WithoutCapabilities(std::initializer_list<int> caps) {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, data_) != 0) return;
    saved_ = data_[0].effective;
    for (int cap : caps) data_[0].effective &= ~(uint32_t{1} << cap);
    active_ = ::syscall(SYS_capset, &header_, data_) == 0;
  }
  ~WithoutCapabilities() {
    if (!active_) return;
    data_[0].effective = saved_;
    ::syscall(SYS_capset, &header_, data_);
  }
  WithoutCapabilities(const WithoutCapabilities&) = delete;
  WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct data_[2]{};
  uint32_t saved_ = 0;
  bool active_ = false;
};

TEST(ProcTable, ListsThisProcessWithItsParentAndExecutableName) {
  auto table = native_linux::make_proc_process_table();
  const auto snapshot = table->snapshot();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  const auto self = find_pid(*snapshot, static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(self->name, fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_TRUE(find_pid(*snapshot, 1));
  // Threads are not processes: this one must not show up with its own id.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(wait_until([&] { return tid != 0; }));
  const auto with_thread = table->snapshot();
  stop = true;
  worker.join();
  ASSERT_TRUE(with_thread.ok());
  EXPECT_FALSE(find_pid(*with_thread, static_cast<uint32_t>(tid.load())));
}

TEST(ProcTable, TheExeLinkNamesTheProcessWhateverItsCommandLineAndComm) {
  const fs::path dir = testing::fresh_test_dir("proc-table-names");
  const fs::path sleep_bin = fs::canonical("/bin/sleep");
  // Started through a link with another name and a browser-like argv: comm says
  // "renamed-sleep", the command line says "chromium", the program is sleep.
  fs::create_symlink(sleep_bin, dir / "renamed-sleep");
  // Replaced on disk while running, as an updated browser is.
  fs::copy_file(sleep_bin, dir / "lumo-old-build");

  struct Case {
    fs::path program;
    const char* argv0;
    std::string expected;
    bool remove_after_start;
  };
  const Case cases[] = {
      {dir / "renamed-sleep", "chromium --type=renderer", sleep_bin.filename().string(), false},
      {dir / "lumo-old-build", "lumo-old-build", "lumo-old-build", true},
  };
  for (const auto& c : cases) {
    const std::string program = c.program.string();
    Child child([&] {
      ::execl(program.c_str(), c.argv0, "60", static_cast<char*>(nullptr));
    });
    ASSERT_GT(child.pid(), 0);
    const std::string own_exe = exe_target(::getpid());
    ASSERT_TRUE(wait_until([&] {
      const std::string target = exe_target(child.pid());
      return !target.empty() && target != own_exe;
    })) << program;
    if (c.remove_after_start) {
      fs::remove(c.program);
      ASSERT_TRUE(exe_target(child.pid()).ends_with(" (deleted)")) << exe_target(child.pid());
    }
    const auto snapshot = native_linux::make_proc_process_table()->snapshot();
    ASSERT_TRUE(snapshot.ok());
    const auto entry = find_pid(*snapshot, static_cast<uint32_t>(child.pid()));
    ASSERT_TRUE(entry) << program;
    EXPECT_EQ(entry->name, c.expected) << program;
    EXPECT_EQ(entry->parent, static_cast<uint32_t>(::getpid())) << program;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(ProcTable, CommNamesAProcessWhoseExeLinkIsRefused) {
  // comm with the characters that trip a naive parse of the stat line.
  constexpr const char* kZombieComm = "a) (b c";
  constexpr const char* kSandboxedComm = "x (y) z";
  Child zombie([&] {
    ::prctl(PR_SET_NAME, kZombieComm);
    ::_exit(0);
  });
  Child sandboxed([&] {
    ::prctl(PR_SET_DUMPABLE, 0);  // what Chromium's sandboxed children do
    ::prctl(PR_SET_NAME, kSandboxedComm);
    ::pause();
  });
  ASSERT_GT(zombie.pid(), 0);
  ASSERT_GT(sandboxed.pid(), 0);
  ASSERT_TRUE(wait_until([&] { return proc_state(zombie.pid()) == 'Z'; }));
  // The name is set after the dumpable flag, so seeing it means both are in place.
  ASSERT_TRUE(wait_until([&] { return comm_of(sandboxed.pid()) == kSandboxedComm; }));

  WithoutCapabilities guard({CAP_SYS_PTRACE});
  const bool refused = exe_target(sandboxed.pid()).empty();
  const auto snapshot = native_linux::make_proc_process_table()->snapshot();
  ASSERT_TRUE(snapshot.ok());

  const auto z = find_pid(*snapshot, static_cast<uint32_t>(zombie.pid()));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->name, kZombieComm);
  EXPECT_EQ(z->parent, static_cast<uint32_t>(::getpid()));

  const auto s = find_pid(*snapshot, static_cast<uint32_t>(sandboxed.pid()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->parent, static_cast<uint32_t>(::getpid()));
  if (refused) {
    EXPECT_EQ(s->name, kSandboxedComm);
  } else {
    ADD_FAILURE() << "the exe link of a non-dumpable process stayed readable";
  }
}

TEST(ProcTable, ProcessesEndingDuringTheWalkAreLeftOutSilently) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::thread churn([&] {
    while (!stop) {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      if (pid > 0) {
        ::waitpid(pid, nullptr, 0);
        ++started;
      }
    }
  });
  auto table = native_linux::make_proc_process_table();
  int failures = 0;
  for (int i = 0; i < 100 && failures == 0; ++i) {
    const auto snapshot = table->snapshot();
    if (!snapshot.ok() || !find_pid(*snapshot, static_cast<uint32_t>(::getpid()))) ++failures;
    for (const auto& e : snapshot.ok() ? *snapshot : std::vector<ProcessEntry>{})
      if (e.name.empty()) ++failures;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(started.load(), 0);
}

TEST(ProcTable, AnUnreadableProcIsAnErrorWithTheSystemsText) {
  // A private mount namespace in a child, with an empty folder nobody may read over /proc.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string answer;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("lumo-test", "/proc", "tmpfs", 0, "mode=000") != 0) {
      answer = "skip";
    } else {
      WithoutCapabilities guard({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
      const auto snapshot = native_linux::make_proc_process_table()->snapshot();
      answer = snapshot.ok() ? "ok" : "error:" + snapshot.error().message();
    }
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  if (answer == "skip") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(answer, "error:não foi possível listar os processos: /proc: Permission denied");
}

}  // namespace
}  // namespace lumo::platform
