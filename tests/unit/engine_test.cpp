/*
 * Exercises command dispatch, option checking and option reading, the stop-file watcher and the
 * console interrupt handler through their public calls. Dispatch tests run run_engine end to end
 * with a capturing console and a simulated backend, and compare what reached standard error. The
 * watcher tests pass a sleep callback, so polling is counted instead of waited out. The option
 * tests check the parsed values and, when several arguments are bad, which error message is
 * reported.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/command_options.h"
#include "main/dispatch.h"
#include "main/services.h"
#include "main/stop_file_watcher.h"
#include "platform/console.h"
#include "platform/wake_event.h"
#include "support/capturing_console.h"

namespace lumo {
namespace {

// Runs the engine once with a fresh wake-event cancellation, a capturing console and a simulated
// backend. It stores the exit status through the out parameter and returns only the standard error
// text.
std::string run_capturing_stderr(const ArgList& args, int& status) {
  Cancellation cancel(platform::make_wake_event());
  testing::CapturingConsole console;
  auto backend = platform::make_sim_backend();
  status = run_engine(args, cancel, engine_services(console, backend));
  return console.err_text();
}

TEST(Dispatch, UnknownOrMissingCommandPrintsUsageAndSucceeds) {
  // Command names match exactly and case-sensitively, so capitalised, lengthened and empty names
  // all fall through to the usage text, the same as no command at all.
  for (const auto& args : {ArgList(), ArgList({"Record"}), ArgList({"recorD"}), ArgList({"lista"}), ArgList({""})}) {
    int status = -1;
    // Usage is printed to standard error with one trailing newline, yet the status is 0, so a bare
    // or unknown command is not reported as a failure.
    EXPECT_EQ(run_capturing_stderr(args, status), std::string(kUsage) + "\n");
    EXPECT_EQ(status, 0);
  }
}

TEST(Dispatch, OptionsACommandDoesNotLookUpAreNamedOnce) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> unknown;
  };
  // Repeated unknowns such as -x are named once, in first-seen order. Bare words and a lone - are
  // not options, but -- is. An option that one command accepts, such as --no-mic, is unknown to
  // another command.
  const Case cases[] = {
      {{"record", "--system", "--sec", "3"}, {"--sec"}},  // a typo of --secs
      {{"record", "--system", "--secs", "3", "--no-mic"}, {}},
      // A valued option's value is its own, whatever it looks like.
      {{"record", "--window", "--fps", "--system"}, {}},
      {{"record", "--pid", "12", "-x", "--fast", "-x", "palavra"}, {"-x", "--fast"}},
      {{"frames", "--window", "Meet", "--video", "v", "--no-mic"}, {"--no-mic"}},
      {{"status", "--verbose"}, {"--verbose"}},
      {{"record", "-", "--"}, {"--"}},
  };
  for (const auto& c : cases) {
    // The argument after the command differs in every case, so it identifies the failing case.
    EXPECT_EQ(unknown_options(ArgList(c.args)), c.unknown) << c.args[1];
  }
  int status = -1;
  // Through run_engine an unknown option only warns. The rfind at position 0 checks that the
  // stderr text begins with the warning line.
  const std::string err = run_capturing_stderr(ArgList({"list", "--all"}), status);
  EXPECT_EQ(err.rfind("aviso: opção desconhecida ignorada: --all\n", 0), 0u) << err;
}

TEST(StopFileWatcher, ExistingFileStopsAtOnceWithoutPolling) {
  // The process id keeps this folder apart from other runs that share the temp directory.
  const auto dir = std::filesystem::temp_directory_path() / ("lumo-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "agent-stop";
  std::ofstream(file) << "";
  Cancellation cancel(platform::make_wake_event());
  int sleeps = 0;
  // The callback would allow up to 99 sleeps, so a count of 0 shows that the path was checked
  // before the first sleep.
  watch_stop_file(file, cancel, [&](std::chrono::milliseconds) { return ++sleeps < 100; });
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(cancel.requested());
  // One appearance of the stop file counts as a single interrupt.
  EXPECT_EQ(cancel.interrupts(), 1u);
  EXPECT_TRUE(std::filesystem::exists(file));  // never deleted
  std::filesystem::remove_all(dir);
}

TEST(StopFileWatcher, PollsEvery500msUntilThePathAppearsAndFolderCounts) {
  const auto dir = std::filesystem::temp_directory_path() / ("lumo-stop2-" + std::to_string(::getpid()));
  // Removing the folder first makes sure the path starts absent even if an earlier run left it
  // behind.
  std::filesystem::remove_all(dir);
  const auto path = dir / "stop";
  Cancellation cancel(platform::make_wake_event());
  int sleeps = 0;
  watch_stop_file(path, cancel, [&](std::chrono::milliseconds d) {
    // Every poll interval requested must be 500 ms.
    EXPECT_EQ(d, std::chrono::milliseconds(500));
    ++sleeps;
    if (sleeps == 3) std::filesystem::create_directories(path);  // a folder counts as present
    return sleeps < 10;
  });
  // The directory is created during the third sleep and seen on the check right after it, so no
  // fourth sleep happens.
  EXPECT_EQ(sleeps, 3);
  EXPECT_TRUE(cancel.requested());
  std::filesystem::remove_all(dir);
}

TEST(StopFileWatcher, UnreachablePathCountsAsAbsent) {
  Cancellation cancel(platform::make_wake_event());
  int sleeps = 0;
  // ++sleeps < 4 returns true for sleeps 1 to 3 and false on the 4th, so the watcher gives up
  // after exactly four sleeps without ever cancelling.
  watch_stop_file("/nonexistent-lumo-dir/a/b/stop", cancel, [&](std::chrono::milliseconds) { return ++sleeps < 4; });
  EXPECT_EQ(sleeps, 4);
  EXPECT_FALSE(cancel.requested());
}

TEST(StopFileWatcher, StartedWatcherCancelsWhenTheFileAppearsAndEndsOnAStopRequest) {
  const auto dir = std::filesystem::temp_directory_path() / ("lumo-stop3-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  static Cancellation cancel(platform::make_wake_event());  // a left-behind watcher may still hold it
  // A watcher on a path that is never created must end on request_stop within the join deadline
  // and leave the cancellation untouched.
  auto idle = start_stop_file_watcher(dir / "never", cancel);
  ASSERT_TRUE(idle.ok());
  (*idle)->request_stop();
  ASSERT_TRUE((*idle)->join_for(std::chrono::seconds(5))) << "a stop ends the poll early";
  EXPECT_FALSE(cancel.requested());

  // The second watcher polls a real path, and writing the file there lets it request cancellation
  // and finish in kDone.
  auto watcher = start_stop_file_watcher(dir / "stop", cancel);
  ASSERT_TRUE(watcher.ok());
  std::ofstream(dir / "stop") << "";
  // join_for returns false if the thread has not ended within 5 s, which fails the assertion
  // instead of hanging the test.
  ASSERT_TRUE((*watcher)->join_for(std::chrono::seconds(5)));
  EXPECT_TRUE(cancel.requested());
  EXPECT_EQ((*watcher)->state(), WorkerState::kDone);
  std::filesystem::remove_all(dir);
}

TEST(ConsoleControl, TwoInterruptsSetTheFlagAndCountTwoWithoutKillingTheProcess) {
  // Static so that it outlives the test body, because the installed handler may still refer to it
  // after the test returns.
  static Cancellation cancel(platform::make_wake_event());
  ASSERT_TRUE(platform::install_console_control_handler(cancel));
  // Raising SIGINT and then SIGTERM must each be counted, and neither may end the test process.
  std::raise(SIGINT);
  EXPECT_TRUE(cancel.requested());
  std::raise(SIGTERM);
  EXPECT_TRUE(cancel.requested());
  EXPECT_EQ(cancel.interrupts(), 2u);
}

}  // namespace
}  // namespace lumo

namespace lumo {
namespace {

TEST(RecordOptions, DefaultsAndValues) {
  // With only --system given, the rate defaults to 48000 Hz, secs is unset, fps is 1.0 and the
  // codec is not wav.
  auto o = read_record_options(ArgList({"record", "--system"}));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->rate_hz, 48000u);
  EXPECT_EQ(o->secs, std::nullopt);
  EXPECT_EQ(o->fps, 1.0);
  EXPECT_FALSE(o->wav);
  EXPECT_TRUE(o->system);

  // A leading + is accepted on the rate, and --secs 0 is kept as zero rather than unset. --window
  // takes the next argument as its value even when it looks like an option, and of two --pid
  // options the first is kept.
  auto v = read_record_options(ArgList({"record", "--rate", "+16000", "--secs", "0", "--fps", "2.5", "--codec", "wav",
                                        "--window", "--no-mic", "--pid", "4242", "--pid", "7", "--out-root", "R"}));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->rate_hz, 16000u);
  EXPECT_EQ(v->secs, 0u);
  EXPECT_EQ(v->fps, 2.5);
  EXPECT_TRUE(v->wav);
  EXPECT_EQ(v->window, "--no-mic");
  EXPECT_TRUE(v->no_mic);
  EXPECT_EQ(v->pid, "4242");
  EXPECT_EQ(v->out_root, "R");
}

// Options are read in a fixed order (rate, secs, fps, then codec) whatever their position on the
// line, so the first failing option in that order supplies the error.
TEST(RecordOptions, FirstFailureInReadingOrderWins) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The integer errors tell a bad digit, an empty string and overflow apart. 4294967296 is one
  // past the 32-bit range of the rate, and 18446744073709551616 is one past the 64-bit range of
  // secs. A minus sign counts as a bad digit, and the codec check is case-sensitive.
  const Case cases[] = {
      {{"record", "--rate", "48k"}, "invalid digit found in string"},
      {{"record", "--rate", ""}, "cannot parse integer from empty string"},
      {{"record", "--rate", "4294967296"}, "number too large to fit in target type"},
      {{"record", "--secs", "-1"}, "invalid digit found in string"},
      {{"record", "--secs", "18446744073709551616"}, "number too large to fit in target type"},
      {{"record", "--fps", "x", "--rate", "y"}, "invalid digit found in string"},  // --rate is read first
      {{"record", "--fps", "um"}, "invalid float literal"},
      {{"record", "--fps", ""}, "cannot parse float from empty string"},
      {{"record", "--codec", "mp3", "--fps", "1,5"}, "invalid float literal"},  // --fps before --codec
      {{"record", "--codec", "OPUS"}, "--codec deve ser opus ou wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = read_record_options(ArgList(c.args));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(FramesOptions, ReadingOrderAndDefaults) {
  // The defaults are fps 1.0 and a novelty threshold of 0.0015. The window title is kept as given,
  // accents included.
  auto d = read_frames_options(ArgList({"frames", "--window", "Reunião"}));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->fps, 1.0);
  EXPECT_EQ(d->novel, 0.0015);
  EXPECT_EQ(d->window, "Reunião");
  // --novel is read before --secs, so with both bad the float error from --novel wins. --secs
  // alone takes whole numbers only, so 1.5 gives the digit error.
  EXPECT_EQ(read_frames_options(ArgList({"frames", "--secs", "x", "--novel", "y"})).error().message(),
            "invalid float literal");
  EXPECT_EQ(read_frames_options(ArgList({"frames", "--secs", "1.5"})).error().message(),
            "invalid digit found in string");
}

}  // namespace
}  // namespace lumo
