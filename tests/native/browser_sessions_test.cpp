// Browser session files found the way the native backend finds them: a real process whose
// command line names the profile (or none, for the default folders under a home folder made
// here), profiles holding links out of them, stale, special and foreign files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "detect/browser_tabs.h"
#include "platform/linux/native_parts.h"
#include "support/session_files.h"
#include "support/temp_dir.h"

namespace lumo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kMeet = "https://meet.google.com/abc-defg-hij";
constexpr const char* kTeams = "https://teams.live.com/meet/9312345678901";
constexpr const char* kZoom = "https://app.zoom.us/wc/81234567890/join";
constexpr const char* kMail = "https://mail.example/";

// A shell waiting in the background whose command line carries `args` after its own.
class FakeBrowser {
 public:
  explicit FakeBrowser(std::vector<std::string> args) {
    std::vector<std::string> argv = {"sh", "-c", "sleep 30; exit 0", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv("/bin/sh", raw.data());
      ::_exit(127);
    }
    // The command line is the shell's once it has replaced this test's copy.
    for (int i = 0; i < 1000 && !started(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~FakeBrowser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  bool started() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("sleep 30") != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
};

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Modification time `seconds` from now (negative: in the past), of the link itself for a link.
void touch(const fs::path& path, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string snss(const char* url) { return testing::SnssWriter().navigation(1, 0, url, u"tab").bytes(); }

std::string firefox_store(const char* url) {
  return testing::mozlz4_of(std::string(R"({"windows":[{"tabs":[{"entries":[{"url":")") + url +
                            R"(","title":"tab"}],"index":1}]}]})");
}

std::vector<std::string> urls_of(const Result<std::vector<BrowserSessionFile>>& files) {
  std::vector<std::string> out;
  if (!files.ok()) return {"error: " + files.error().message()};
  for (const auto& tab : browser_tabs(*files)) out.push_back(tab.url);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BrowserSessions, ChromiumProfilesOfTheCommandLinesUserDataFolderNeverThroughLinks) {
  const fs::path dir = testing::fresh_test_dir("browser-sessions-chromium");
  const fs::path data = dir / "user data";
  const fs::path outside = dir / "outside";
  FakeBrowser browser({"--user-data-dir=" + data.string(), "--profile-directory=Work"});
  ASSERT_TRUE(browser.started());

  // Written after the browser started, as a running browser writes them.
  write_file(data / "Default/Sessions/Session_13", snss(kMail));
  write_file(data / "Default/Sessions/Session_14", snss(kMeet));
  touch(data / "Default/Sessions/Session_14", 10);
  // The newest entry is a link to a file outside the profile.
  write_file(outside / "Session_1", snss(kZoom));
  fs::create_symlink(outside / "Session_1", data / "Default/Sessions/Session_99");
  touch(data / "Default/Sessions/Session_99", 100);
  // A whole Sessions folder that is a link out.
  fs::create_directories(data / "Profile 1");
  fs::create_directory_symlink(outside, data / "Profile 1/Sessions");
  // Last written by an earlier run.
  write_file(data / "Profile 2/Sessions/Session_5", snss(kZoom));
  touch(data / "Profile 2/Sessions/Session_5", -3600);
  // A pipe with a session's name, newer than the real file: never opened.
  write_file(data / "Profile 3/Sessions/Session_2", snss(kTeams));
  ASSERT_EQ(::mkfifo((data / "Profile 3/Sessions/Session_9").c_str(), 0600), 0);
  touch(data / "Profile 3/Sessions/Session_9", 100);
  // The profile the command line names, whatever its folder is called.
  write_file(data / "Work/Sessions/Session_1", snss(kMail));

  auto sessions = native_linux::make_profile_browser_sessions((dir / "no-home").string());
  const auto files = sessions->session_files(browser.pid(), "chromium");
  EXPECT_THAT(urls_of(files), ElementsAre(kMail, kMeet, kTeams));
}

TEST(BrowserSessions, ChromiumDefaultFoldersFollowTheExecutable) {
  const fs::path home = testing::fresh_test_dir("browser-sessions-home");
  FakeBrowser browser({"--enable-features=X"});
  ASSERT_TRUE(browser.started());
  write_file(home / ".config/chromium/Default/Sessions/Session_1", snss(kMeet));
  write_file(home / ".config/microsoft-edge/Default/Sessions/Session_1", snss(kTeams));

  auto sessions = native_linux::make_profile_browser_sessions(home.string());
  struct Case {
    const char* exe;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"chromium", {kMeet}},
      {"Chromium-Browser", {kMeet}},
      {"msedge", {kTeams}},
      {"google-chrome", {}},  // nothing in its folder
      {"slack", {}},          // not a browser
  };
  for (const auto& c : cases) EXPECT_EQ(urls_of(sessions->session_files(browser.pid(), c.exe)), c.urls) << c.exe;
}

TEST(BrowserSessions, FirefoxNewestStoreOfTheDefaultOrCommandLineProfile) {
  const fs::path home = testing::fresh_test_dir("browser-sessions-firefox");
  const fs::path base = home / ".mozilla/firefox";
  const fs::path other = home / "elsewhere/work-profile";
  FakeBrowser plain({"--new-window"});
  FakeBrowser with_profile({"-profile", other.string()});
  ASSERT_TRUE(plain.started());
  ASSERT_TRUE(with_profile.started());

  write_file(base / "profiles.ini",
             "[Install4F96D1932A9F858E]\r\nDefault=abcd.default-release\r\nLocked=1\r\n\r\n"
             "[Profile1]\r\nName=default\r\nIsRelative=1\r\nPath=efgh.default\r\nDefault=1\r\n\r\n"
             "[Profile0]\r\nName=default-release\r\nIsRelative=1\r\nPath=abcd.default-release\r\n");
  const fs::path profile = base / "abcd.default-release";
  write_file(profile / "sessionstore-backups/recovery.jsonlz4", firefox_store(kMeet));
  touch(profile / "sessionstore-backups/recovery.jsonlz4", 5);
  write_file(profile / "sessionstore-backups/recovery.baklz4", firefox_store(kZoom));
  write_file(profile / "sessionstore.jsonlz4", firefox_store(kTeams));
  touch(profile / "sessionstore.jsonlz4", -3600);
  // The profile marked default for older installs: its store is from an earlier run.
  write_file(base / "efgh.default/sessionstore-backups/recovery.jsonlz4", firefox_store(kZoom));
  touch(base / "efgh.default/sessionstore-backups/recovery.jsonlz4", -3600);
  write_file(other / "sessionstore-backups/recovery.jsonlz4", firefox_store(kTeams));

  auto sessions = native_linux::make_profile_browser_sessions(home.string());
  EXPECT_THAT(urls_of(sessions->session_files(plain.pid(), "firefox")), ElementsAre(kMeet));
  EXPECT_THAT(urls_of(sessions->session_files(with_profile.pid(), "firefox")), ElementsAre(kTeams));

  // The newest store is a link out of the profile: the older one answers.
  write_file(home / "outside.jsonlz4", firefox_store(kZoom));
  fs::remove(profile / "sessionstore-backups/recovery.jsonlz4");
  fs::create_symlink(home / "outside.jsonlz4", profile / "sessionstore-backups/recovery.jsonlz4");
  touch(profile / "sessionstore-backups/recovery.jsonlz4", 50);
  EXPECT_THAT(urls_of(sessions->session_files(plain.pid(), "firefox")), ElementsAre(kZoom));
  EXPECT_EQ(fs::read_symlink(profile / "sessionstore-backups/recovery.jsonlz4"), home / "outside.jsonlz4");
}

TEST(BrowserSessions, AProfileOfAnotherUserIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const fs::path dir = testing::fresh_test_dir("browser-sessions-foreign");
  FakeBrowser browser({"--user-data-dir=" + (dir / "data").string()});
  ASSERT_TRUE(browser.started());
  write_file(dir / "data/Default/Sessions/Session_1", snss(kMeet));
  write_file(dir / "data/Profile 1/Sessions/Session_1", snss(kTeams));
  ASSERT_EQ(::chown((dir / "data/Profile 1").c_str(), 65534, 65534), 0);
  auto sessions = native_linux::make_profile_browser_sessions(dir.string());
  EXPECT_THAT(urls_of(sessions->session_files(browser.pid(), "chromium")), ElementsAre(kMeet));
  ASSERT_EQ(::chown((dir / "data").c_str(), 65534, 65534), 0);
  EXPECT_THAT(urls_of(sessions->session_files(browser.pid(), "chromium")), IsEmpty());
}

TEST(BrowserSessions, AProcessThatIsGoneIsAnError) {
  auto sessions = native_linux::make_profile_browser_sessions(std::string("/nonexistent"));
  const auto files = sessions->session_files(0x7FFFFFFF, "chromium");
  ASSERT_FALSE(files.ok());
  EXPECT_THAT(files.error().message(), ::testing::HasSubstr("linha de comando do processo 2147483647"));
}

}  // namespace
}  // namespace lumo::platform
