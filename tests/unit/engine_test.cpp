#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "main/dispatch.h"
#include "main/stop_file_watcher.h"
#include "platform/console.h"

namespace lumo {
namespace {

std::string run_capturing_stderr(const ArgList& args, int& status) {
  Cancellation cancel;
  std::FILE* err = std::tmpfile();
  status = run_engine(args, cancel, err);
  std::rewind(err);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) out.append(buf, n);
  std::fclose(err);
  return out;
}

TEST(Dispatch, UnknownOrMissingCommandPrintsUsageAndSucceeds) {
  for (const auto& args : {ArgList(), ArgList({"Record"}), ArgList({"recorD"}), ArgList({"lista"}), ArgList({""})}) {
    int status = -1;
    EXPECT_EQ(run_capturing_stderr(args, status), std::string(kUsage) + "\n");
    EXPECT_EQ(status, 0);
  }
}

TEST(Dispatch, EveryCommandWordIsKnownExactly) {
  for (const char* w : {"login", "logout", "status", "flush", "list", "record", "detect", "frames"}) {
    EXPECT_TRUE(find_command(w).has_value()) << w;
  }
  for (const char* w : {"LOGIN", "log", "framez", "help", "--help"}) EXPECT_FALSE(find_command(w).has_value()) << w;
}

TEST(StopFileWatcher, ExistingFileStopsAtOnceWithoutPolling) {
  const auto dir = std::filesystem::temp_directory_path() / ("lumo-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "agent-stop";
  std::ofstream(file) << "";
  Cancellation cancel;
  int sleeps = 0;
  watch_stop_file(file, cancel, [&](std::chrono::milliseconds) { return ++sleeps < 100; });
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(cancel.requested());
  EXPECT_EQ(cancel.interrupts(), 1u);
  EXPECT_TRUE(std::filesystem::exists(file));  // never deleted
  std::filesystem::remove_all(dir);
}

TEST(StopFileWatcher, PollsEvery500msUntilThePathAppearsAndFolderCounts) {
  const auto dir = std::filesystem::temp_directory_path() / ("lumo-stop2-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / "stop";
  Cancellation cancel;
  int sleeps = 0;
  watch_stop_file(path, cancel, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(500));
    ++sleeps;
    if (sleeps == 3) std::filesystem::create_directories(path);  // a folder counts as present
    return sleeps < 10;
  });
  EXPECT_EQ(sleeps, 3);
  EXPECT_TRUE(cancel.requested());
  std::filesystem::remove_all(dir);
}

TEST(StopFileWatcher, UnreachablePathCountsAsAbsent) {
  Cancellation cancel;
  int sleeps = 0;
  watch_stop_file("/nonexistent-lumo-dir/a/b/stop", cancel, [&](std::chrono::milliseconds) { return ++sleeps < 4; });
  EXPECT_EQ(sleeps, 4);
  EXPECT_FALSE(cancel.requested());
}

TEST(ConsoleControl, TwoInterruptsSetTheFlagAndCountTwoWithoutKillingTheProcess) {
  static Cancellation cancel;
  ASSERT_TRUE(platform::install_console_control_handler(cancel));
  std::raise(SIGINT);
  EXPECT_TRUE(cancel.requested());
  std::raise(SIGTERM);
  EXPECT_TRUE(cancel.requested());
  EXPECT_EQ(cancel.interrupts(), 2u);
}

}  // namespace
}  // namespace lumo
