// The Secret Service seal against a real keyring: a private D-Bus session bus and
// gnome-keyring-daemon (secrets only, login collection unlocked with a test password) in this
// test's own folder, both stopped by pid at the end. The key-file fallback is a stand-in that
// counts its calls, so the test sees which seal answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/native_parts.h"
#include "support/temp_dir.h"

// Passed to posix_spawnp, so each child gets the environment as EnvGuard and setenv have changed
// it, including the private bus address once SetUpTestSuite sets it.
extern char** environ;

namespace lumo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Written to the keyring daemon's stdin by start_keyring; with --unlock the daemon unlocks the
// login collection with it, or creates the collection if there is none yet.
constexpr const char* kKeyringPassword = "lumo-test";

// A byte-for-byte copy with no encoding step, so "ÁÉ" in a token stays as its UTF-8 bytes.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Two lower-case hex digits per byte. The tests turn a keyring blob's 16 bytes after the 3-byte
// header into the 32-character id that secret-tool searches by; sixteen 0x5a bytes give "5a5a…",
// the prefix the "id never stored" case expects.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The key-file seal's stand-in: "LP", 1, then the bytes as they are.
class FakeKeyFile final : public DataProtection {
 public:
  // Shared through a shared_ptr, so the Sealer can still read the counts after the object that
  // bumps them has moved into the protection.
  struct Calls {
    int protect = 0;
    int unprotect = 0;
  };
  explicit FakeKeyFile(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  // The description is ignored; the blob is "LP", 1, then the clear bytes, so "a-token" becomes 10
  // bytes.
  Result<Bytes> protect(std::span<const uint8_t> clear, std::string_view) override {
    ++calls_->protect;
    Bytes blob{'L', 'P', 1};
    blob.insert(blob.end(), clear.begin(), clear.end());
    return blob;
  }
  // Anything shorter than the 3-byte header or with another header, such as "LP\x07x", gets this
  // exact refusal text, which KeyFileBlobsOpenThroughTheFallback compares whole.
  Result<Bytes> unprotect(std::span<const uint8_t> blob) override {
    ++calls_->unprotect;
    if (blob.size() < 3 || blob[0] != 'L' || blob[1] != 'P' || blob[2] != 1) return Error("chave de outro usuário");
    return Bytes(blob.begin() + 3, blob.end());
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// Each Sealer owns its own protection and counts, so a second Sealer acts as another process's
// object, and counts left at zero show that the keyring, not the key file, answered.
struct Sealer {
  std::shared_ptr<FakeKeyFile::Calls> calls = std::make_shared<FakeKeyFile::Calls>();
  std::unique_ptr<DataProtection> protection =
      native_linux::make_secret_service_protection(std::make_unique<FakeKeyFile>(calls));
};

// Sets environment variables for its lifetime (nullopt unsets) and puts the old values back.
class EnvGuard {
 public:
  // Each old value is saved before it is changed; a variable that was unset is saved as nullopt,
  // so the destructor unsets it again.
  explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Copying is deleted so that no second guard restores the same values a second time.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A child with the current environment. Its stdin gets `input` and is closed; its stdout
// goes to a pipe the caller reads (`output`), and its stderr too unless `log` names a file.
// With `all_to_log` both go to the log and `output` stays unset.
struct Spawned {
  // -1 means no child was started.
  pid_t pid = -1;
  // -1 means no pipe to read, either because spawning failed or because all output goes to the
  // log.
  int output = -1;
};

Spawned spawn(const std::vector<std::string>& args, const std::string& input, const fs::path& log = {},
              bool all_to_log = false) {
  // Both pipes are close-on-exec, so the child keeps only what dup2 places on 0, 1 and 2, and
  // later children don't inherit write ends that would keep read_until from seeing the pipe end.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin is the read end of the input pipe.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (all_to_log) {
    // With all_to_log, stdout opens the log in append mode and stderr is duplicated from it; the
    // keyring daemon runs this way, so nobody needs to drain a pipe.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // With no log, stderr shares stdout's pipe. Otherwise stderr goes to the log, so dbus-daemon's
    // stdout carries only the printed address.
    if (log.empty()) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    else posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH; a nonzero rc means there is no child to wait for.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent has already closed its copies of the child's ends. Closing in[1] after the write
  // gives the child end-of-input, and once the child exits its stdout pipe ends. The (void)!
  // discards write's result without a warning.
  if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // On failure, or when everything goes to the log, the read end is of no use and is closed; pid
  // is -1 only on failure.
  if (rc != 0 || all_to_log) {
    ::close(out[0]);
    return {rc == 0 ? pid : -1, -1};
  }
  return {pid, out[0]};
}

// Reads until `done(text)` holds, the pipe ends or 20 s pass.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
  // Accumulates everything read, so a chunk may hold bytes past the point where done first holds.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    // Polls in 100 ms slices, so the deadline is checked even while the child says nothing.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero is the end of the pipe and negative is an error; either ends the wait early.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Waits up to `limit` for the child to end; its wait status, or nullopt.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  // Polls with WNOHANG every 20 ms; nullopt leaves the child unreaped for the caller to kill.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Ends a child by pid: SIGTERM, then SIGKILL when it has not gone within 5 s.
void stop(pid_t pid) {
  // Ignores pid <= 0, so stopping a child that never started, or one already stopped and reset to
  // -1, does nothing; kill with 0 or -1 would signal the whole group or every process.
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  if (reap(pid, 5s)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct RunResult {
  int exit_code = -1;
  std::string output;
};

// A short command (secret-tool, dbus-send), killed if it runs past 20 s.
RunResult run(const std::vector<std::string>& args) {
  // No input; a failed spawn returns exit_code -1 and empty output.
  const Spawned child = spawn(args, "");
  if (child.pid <= 0) return {};
  RunResult r;
  // done never holds, so this reads until the child closes stdout or 20 s pass.
  r.output = read_until(child.output, [](const std::string&) { return false; });
  ::close(child.output);
  auto status = reap(child.pid, 5s);
  if (!status) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return r;
  }
  // Only a normal exit yields a code; death by signal gives -1, which login_collection_ready
  // treats as not ready.
  r.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

// Polls `done` every 100 ms for at most 20 s.
bool wait_until(const std::function<bool()>& done) {
  // 200 polls × 100 ms is the 20 s limit; one last check follows the final sleep.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class SecretServiceTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The folder name carries the pid so concurrent runs don't share
  // it, and run/ is made owner-only, as a runtime directory must be.
  static void SetUpTestSuite() {
    dir_ = testing::fresh_test_dir("secret-service-" + std::to_string(::getpid()));
    for (const char* sub : {"home", "run", "data", "config", "cache"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Points every per-user folder into the test folder and clears the bus and display variables,
    // so nothing reaches the user's own session; the guard lives until TearDownTestSuite.
    env_ = std::make_unique<EnvGuard>(std::map<std::string, std::optional<std::string>>{
        {"HOME", (dir_ / "home").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    });
    // A bus that activates nothing: no prompter, no keyring but the one started here.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // --print-address=1 writes the bus address to fd 1, which is the pipe read below; stderr goes
    // to dbus.log.
    const Spawned bus = spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                               "--print-address=1"},
                              "", dir_ / "dbus.log");
    bus_pid_ = bus.pid;
    bus_output_ = bus.output;
    // Returning early leaves keyring_pid_ at -1, so SetUp skips every test.
    if (bus.pid <= 0) return;
    // The address is the first printed line, taken up to its newline.
    const std::string printed = read_until(bus.output, [](const std::string& t) { return t.find('\n') != t.npos; });
    if (printed.find('\n') == std::string::npos) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", printed.substr(0, printed.find('\n')).c_str(), 1);
    start_keyring();
  }

  // The keyring stops before the bus it is attached to; the environment is restored before the
  // folder is removed.
  static void TearDownTestSuite() {
    stop(keyring_pid_);
    keyring_pid_ = -1;
    stop(bus_pid_);
    bus_pid_ = -1;
    if (bus_output_ >= 0) ::close(bus_output_);
    bus_output_ = -1;
    env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (keyring_pid_ <= 0 || !login_collection_ready())
      GTEST_SKIP() << "no headless keyring here (dbus-daemon or gnome-keyring-daemon did not start)";
  }

  static bool login_collection_ready() {
    // Asks the Secret Service which collection the "default" alias names; success and a path
    // ending in /collection/login mean the daemon owns the bus name and its login collection
    // exists.
    const auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
    return r.exit_code == 0 && r.output.find("/collection/login") != std::string::npos;
  }

  // Unlocks (or creates) the login collection with the test password read from stdin.
  static void start_keyring() {
    // --foreground keeps the daemon at this pid so stop can signal it; the password arrives on
    // stdin and all output goes to keyring.log.
    const Spawned keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                  kKeyringPassword, dir_ / "keyring.log", true);
    keyring_pid_ = keyring.pid;
    if (keyring.pid <= 0) return;
    // The result is ignored here; SetUp checks readiness again and skips when it still fails.
    wait_until(login_collection_ready);
  }
  static void stop_keyring() {
    stop(keyring_pid_);
    keyring_pid_ = -1;
  }

  // The keyring's items for Lumo, as secret-tool lists them.
  static std::vector<std::string> listed_ids() {
    // secret-tool prints one "attribute.id = …" line per item; each value is cut from after the
    // key to the line's end, e.g. "attribute.id = 5a5a…\n" gives "5a5a…".
    const auto r = run({"secret-tool", "search", "--all", "application", "lumo"});
    std::vector<std::string> ids;
    const std::string key = "attribute.id = ";
    for (size_t at = r.output.find(key); at != std::string::npos; at = r.output.find(key, at + 1))
      ids.push_back(r.output.substr(at + key.size(), r.output.find('\n', at) - at - key.size()));
    return ids;
  }

  // Static so every test shares one bus and keyring; each pid and fd is -1 while nothing runs.
  static inline fs::path dir_;
  static inline std::unique_ptr<EnvGuard> env_;
  static inline pid_t bus_pid_ = -1;
  static inline int bus_output_ = -1;
  static inline pid_t keyring_pid_ = -1;
};

TEST_F(SecretServiceTest, TheTokenGoesToTheKeyringAndTheBlobOnlyNamesIt) {
  const std::string token = "lumo-device-token-ÁÉ-123456";
  Sealer s;
  const auto blob = s.protection->protect(bytes_of(token), "Lumo device token");
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  // 19 bytes: "LS", version 1, then a 16-byte id; the token itself appears nowhere in the blob.
  ASSERT_EQ(blob->size(), 19u);
  EXPECT_EQ(text_of(Bytes(blob->begin(), blob->begin() + 3)), std::string("LS\x01"));
  EXPECT_EQ(text_of(*blob).find("lumo-device"), std::string::npos);
  EXPECT_EQ(s.calls->protect, 0);

  // The 32 hex digits of the id are the item's "id" attribute next to application=lumo; the lookup
  // prints the secret with no trailing newline.
  const std::string id = hex(std::span<const uint8_t>(*blob).subspan(3));
  const auto looked_up = run({"secret-tool", "lookup", "application", "lumo", "id", id});
  EXPECT_EQ(looked_up.exit_code, 0);
  EXPECT_EQ(looked_up.output, token);

  const auto opened = s.protection->unprotect(*blob);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(text_of(*opened), token);
  // Another process's object opens it too.
  Sealer other;
  // A fresh protection opens the item from the blob alone, and the zero counts show the key file
  // was never consulted.
  const auto reopened = other.protection->unprotect(*blob);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(text_of(*reopened), token);
  EXPECT_EQ(s.calls->unprotect + other.calls->unprotect, 0);
}

TEST_F(SecretServiceTest, ANewLoginLeavesOnlyItsOwnItem) {
  Sealer s;
  const auto first = s.protection->protect(bytes_of("first-token"), "Lumo device token");
  const auto second = s.protection->protect(bytes_of("second-token"), "Lumo device token");
  ASSERT_TRUE(first.ok() && second.ok());
  // The second protect removed the first item, so exactly one id is listed, and it is the second
  // blob's.
  EXPECT_THAT(listed_ids(), ::testing::ElementsAre(hex(std::span<const uint8_t>(*second).subspan(3))));
  const auto opened = s.protection->unprotect(*second);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(text_of(*opened), "second-token");
  const auto gone = s.protection->unprotect(*first);
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().message(), HasSubstr("não está mais no chaveiro"));
}

TEST_F(SecretServiceTest, KeyFileBlobsOpenThroughTheFallback) {
  Sealer s;
  // "LP" blobs go to the fallback whatever the keyring's state, and both calls are counted.
  const auto opened = s.protection->unprotect(bytes_of("LP\x01old-token"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(text_of(*opened), "old-token");
  // The fallback's own refusal comes back as it is.
  const auto refused = s.protection->unprotect(bytes_of("LP\x07x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "chave de outro usuário");
  EXPECT_EQ(s.calls->unprotect, 2);
}

TEST_F(SecretServiceTest, DamagedOrUnknownBlobsFailClearly) {
  Sealer s;
  const auto real = s.protection->protect(bytes_of("a-token"), "Lumo device token");
  ASSERT_TRUE(real.ok());
  Bytes altered_id = *real;
  // Byte 10 lies inside the id (bytes 3 to 18), so the blob stays well-formed but names an item
  // that was never stored.
  altered_id[10] ^= 0x01;
  const std::string never_stored = std::string("LS\x01") + std::string(16, '\x5a');

  struct Case {
    const char* what;
    Bytes blob;
    const char* message;
  };
  const std::string damaged = "os dados protegidos estão danificados ou num formato desconhecido";
  const Case cases[] = {
      {"empty", {}, damaged.c_str()},
      {"magic only", bytes_of("LS"), damaged.c_str()},
      {"unknown version", bytes_of(std::string("LS\x02") + std::string(16, 'a')), damaged.c_str()},
      {"short id", bytes_of(std::string("LS\x01") + std::string(15, 'a')), damaged.c_str()},
      {"long id", bytes_of(std::string("LS\x01") + std::string(17, 'a')), damaged.c_str()},
      {"other magic", bytes_of(std::string("XY\x01") + std::string(16, 'a')), damaged.c_str()},
      {"id never stored", bytes_of(never_stored), "o token não está mais no chaveiro do sistema (item 5a5a"},
      {"one id bit changed", altered_id, "o token não está mais no chaveiro do sistema"},
  };
  for (const auto& c : cases) {
    const auto r = s.protection->unprotect(c.blob);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.what;
  }
  // Every case fails before the fallback: a malformed blob fails on its layout, and a well-formed
  // one fails on the keyring lookup.
  EXPECT_EQ(s.calls->unprotect, 0);
}

TEST_F(SecretServiceTest, WithoutAnOpenKeyringTheKeyFileSeals) {
  Sealer before;
  const auto in_keyring = before.protection->protect(bytes_of("kept-token"), "Lumo device token");
  ASSERT_TRUE(in_keyring.ok());
  // 'S' at index 1 shows the item went to the keyring and not to the key file.
  ASSERT_EQ((*in_keyring)[1], 'S');

  struct Case {
    const char* state;
    std::function<void()> enter;
    std::function<void()> leave;
    const char* opening_error;  // of the item stored before
  };
  const Case cases[] = {
      {"locked",
       [] {
         run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
       },
       [] {
         // Restarting with the password is how the locked collection is unlocked again.
         stop_keyring();
         start_keyring();
       },
       "o chaveiro do sistema está trancado; destranque-o para usar o token deste computador"},
      {"not running", [] { stop_keyring(); }, [] { start_keyring(); },
       "o token está no chaveiro do sistema (Secret Service), que não respondeu: "},
      {"not answering", [] { ::kill(keyring_pid_, SIGSTOP); }, [] { ::kill(keyring_pid_, SIGCONT); },
       "o token está no chaveiro do sistema (Secret Service), que não respondeu: o chaveiro não respondeu a tempo"},
  };
  for (const auto& c : cases) {
    c.enter();
    {
      Sealer s;
      const auto blob = s.protection->protect(bytes_of("new-token"), "Lumo device token");
      ASSERT_TRUE(blob.ok()) << c.state << ": " << blob.error().message();
      EXPECT_EQ(text_of(*blob), std::string("LP\x01new-token")) << c.state;
      EXPECT_EQ(s.calls->protect, 1) << c.state;
      const auto kept = s.protection->unprotect(*in_keyring);
      ASSERT_FALSE(kept.ok()) << c.state;
      EXPECT_THAT(kept.error().message(), HasSubstr(c.opening_error)) << c.state;
    }
    c.leave();
    // Each case must leave the keyring ready, or the next case would start from the wrong state.
    ASSERT_TRUE(login_collection_ready()) << c.state;
  }
  // The keyring is back: the item stored before opens again.
  Sealer after;
  const auto opened = after.protection->unprotect(*in_keyring);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(text_of(*opened), "kept-token");
}

TEST_F(SecretServiceTest, AKeyringThatStopsAnsweringFailsTheOpeningClearly) {
  Sealer s;
  const auto blob = s.protection->protect(bytes_of("a-token"), "Lumo device token");
  ASSERT_TRUE(blob.ok());
  ASSERT_EQ((*blob)[1], 'S');
  // The item was stored; with the daemon gone, the opening must fail with a message of its own.
  stop_keyring();
  const auto r = s.protection->unprotect(*blob);
  // Restarted before the assertions, because a failed ASSERT returns and would otherwise leave the
  // keyring down for the tests that follow.
  start_keyring();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("o chaveiro do sistema não entregou o token"));
}

TEST(SecretServiceWithoutBus, TheKeyFileAnswersAtOnce) {
  const fs::path dir = testing::fresh_test_dir("secret-service-no-bus-" + std::to_string(::getpid()));
  // With no bus address and a runtime folder that holds no "bus" socket, there is no bus to find;
  // the message is compared whole.
  EnvGuard env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", dir.string()}});
  Sealer s;
  const auto blob = s.protection->protect(bytes_of("a-token"), "Lumo device token");
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(text_of(*blob), std::string("LP\x01") + "a-token");
  const auto keyring_blob = s.protection->unprotect(bytes_of(std::string("LS\x01") + std::string(16, 'a')));
  ASSERT_FALSE(keyring_blob.ok());
  EXPECT_EQ(keyring_blob.error().message(),
            "o token está no chaveiro do sistema (Secret Service), que não respondeu: "
            "não há barramento de sessão D-Bus");
  const auto key_file_blob = s.protection->unprotect(*blob);
  ASSERT_TRUE(key_file_blob.ok());
  EXPECT_EQ(text_of(*key_file_blob), "a-token");
  EXPECT_EQ(s.calls->protect, 1);
  EXPECT_EQ(s.calls->unprotect, 1);
  fs::remove_all(dir);
}

// A session bus that accepts the connection and never speaks. Run in a fresh process: GLib
// keeps one session bus connection per process.
TEST(SecretServiceWithoutBus, ABusThatNeverAnswersGivesTheKeyFileAfterTheWait) {
  // "threadsafe" runs the statement in a newly executed copy of the test binary rather than in a
  // fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto silent_bus = [] {
    const fs::path dir = testing::fresh_test_dir("secret-service-silent-" + std::to_string(::getpid()));
    // Bound and listening but never accepting: a client's connect completes through the backlog,
    // and then no reply ever comes.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "bus").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Exit code 3 makes a failed setup fail EXPECT_EXIT instead of passing unnoticed.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0)
      std::_Exit(3);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    Sealer s;
    const auto blob = s.protection->protect(bytes_of("a-token"), "Lumo device token");
    const auto keyring_blob = s.protection->unprotect(bytes_of(std::string("LS\x01") + std::string(16, 'a')));
    // EXPECT_EXIT matches this stderr line against its pattern.
    std::fprintf(stderr, "%s\n", keyring_blob.ok() ? "opened" : keyring_blob.error().message().c_str());
    ::close(listener);
    std::error_code ec;
    fs::remove_all(dir, ec);
    // _Exit skips destructors and atexit handlers; the status is 0 only when protect fell back to
    // the key file exactly once.
    std::_Exit(blob.ok() && text_of(*blob) == std::string("LP\x01") + "a-token" && s.calls->protect == 1 ? 0 : 1);
  };
  EXPECT_EXIT(silent_bus(), ::testing::ExitedWithCode(0),
              "que não respondeu: o barramento de sessão D-Bus não respondeu a tempo");
}

}  // namespace
}  // namespace lumo::platform
