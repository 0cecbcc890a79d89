/*
 * Starts child programs with posix_spawn and wraps them as ChildProcess objects. spawn_hidden
 * reads stdin from /dev/null and sends stdout and stderr either to two pipes or to an append-only
 * log file. spawn_detached sends all three streams to /dev/null. Both go through spawn, which
 * builds argv and envp from the merged environment and puts the child in its own process group.
 * PosixChild holds the pid and the pipe read ends, hands each end out once as an FdReader, and
 * guards the reaped flag and exit code with a mutex so that wait, try_wait and kill may run on
 * different threads.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/paths.h"
#include "platform/child_process.h"

// The process environment, the base that merged_environment copies for each child.
extern char** environ;

namespace lumo::platform {
namespace {

// Takes the code as an argument, so callers can pass a saved errno or a posix_spawn return code.
Error errno_error(int code) { return Error(std::strerror(code)); }

// Owns one pipe read end and closes it on destruction.
class FdReader final : public PipeReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  // Retries a read cut short by a signal; 0 means end of file, once every holder of the write end
  // has closed it.
  Result<size_t> read(char* buffer, size_t size) override {
    while (true) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return errno_error(errno);
    }
  }

 private:
  int fd_;
};

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  ~PosixChild() override {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    // A child that is never waited for is reaped here when it has ended; one still running
    // is left to run (and is reaped by init once this process exits).
    try_wait();
  }

  // Once the child is reaped the code is cached, so waitpid is never called again with a pid that
  // may have been reused. A waitpid error is recorded as exit code -1.
  std::optional<int> try_wait() override {
    std::lock_guard lock(mu_);
    if (reaped_) return code_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    reaped_ = true;
    code_ = r < 0 ? -1 : decode(status);
    return code_;
  }

  Result<int> wait() override {
    // Wait without reaping, so that kill() from another thread can never hit a reused pid.
    siginfo_t info{};
    // Retries on EINTR; any other error falls through to the blocking waitpid below, which reports
    // it.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) break;
    }
    std::lock_guard lock(mu_);
    // try_wait on another thread may already have reaped the child.
    if (!reaped_) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return errno_error(errno);
      reaped_ = true;
      code_ = decode(status);
    }
    return code_;
  }

  // The negative pid signals the whole group that spawn created; the second call reaches the child
  // itself. Both run under the lock and only before reaping, while the pid still belongs to this
  // child.
  void kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }

  std::unique_ptr<PipeReader> take_stdout() override { return take(out_); }
  std::unique_ptr<PipeReader> take_stderr() override { return take(err_); }

 private:
  // The exit status for a normal exit; -1 when the child did not exit on its own, e.g. after
  // SIGKILL.
  static int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }
  // Hands the descriptor out once: fd becomes -1, so a second take returns nullptr and the
  // destructor skips it.
  static std::unique_ptr<PipeReader> take(int& fd) {
    if (fd < 0) return nullptr;
    auto r = std::make_unique<FdReader>(fd);
    fd = -1;
    return r;
  }

  pid_t pid_;
  int out_;
  int err_;
  std::mutex mu_;
  // Set once waitpid has succeeded; code_ holds the result from then on.
  bool reaped_ = false;
  int code_ = -1;
};

// Later entries win and the result is sorted by name: an inherited PATH=/bin with {PATH, /usr/bin}
// in extra gives the single entry PATH=/usr/bin. Entries without '=' are dropped.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_dir, const std::vector<std::string>& env,
                    posix_spawn_file_actions_t* actions) {
  // argv[0] is the program path, then args. argv_text and env_text must live until posix_spawn
  // returns, because the char* arrays point into them; env is copied so that its strings yield
  // writable char* pointers.
  std::vector<std::string> argv_text{path_utf8(program)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child starts in working_dir when one is given, otherwise in the parent's current
  // directory.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(actions, working_dir.c_str());
  // Each child leads its own process group, so that kill() ends whatever it started too and
  // no grandchild keeps the pipes open after a kill.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the new group's id equal to the child's pid, which kill() relies on with -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // posix_spawn reports failure through its return value rather than errno, so rc goes to
  // errno_error. The program path is used as given, with no PATH search.
  const int rc = ::posix_spawn(&pid, program.c_str(), actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errno_error(rc);
  return pid;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> spawn_hidden(const ChildSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child never reads from the parent's stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int log_fd = -1;
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], log_fd}) {
      if (fd >= 0) ::close(fd);
    }
    posix_spawn_file_actions_destroy(&actions);
  };
  if (spec.output == ChildSpec::Output::kPipes) {
    // O_CLOEXEC keeps these ends out of other children; the child's copies on fds 1 and 2 come
    // from dup2 and lack the flag. If the second pipe fails, close_all closes the first.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return errno_error(e);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    log_fd = ::open(spec.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // When the log file cannot be opened, the output is discarded instead of failing the spawn.
    if (log_fd < 0) log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  }
  auto pid = spawn(spec.program, spec.args, spec.working_dir, merged_environment(spec.extra_env), &actions);
  if (!pid.ok()) {
    close_all();
    return std::move(pid).error();
  }
  // The parent keeps only the read ends.
  for (int* fd : {&out[1], &err[1], &log_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // PosixChild takes both read ends; in log-file mode both are -1.
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(*pid, out[0], err[0]));
}

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Like a GUI process started on Windows: no console streams shared with the starter.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // No working directory and no extra variables: the child starts where this process is and
  // inherits its environment.
  auto pid = spawn(program, args, {}, merged_environment({}), &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!pid.ok()) return std::move(pid).error();
  return ok_status();
}

}  // namespace lumo::platform
