#include "core/worker.h"
#include "core/sequence_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/cancellation.h"
#include "core/stop_flag.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/wake_event.h"
#include "support/fake_clock.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;

TEST(Worker, RecordsEachWayABodyCanEnd) {
  struct Case {
    const char* name;
    std::function<Result<int>(std::stop_token)> body;
    WorkerState state;
  };
  const Case cases[] = {
      {"done", [](std::stop_token) -> Result<int> { return 7; }, WorkerState::kDone},
      {"failed", [](std::stop_token) -> Result<int> { return Error("disco cheio"); },
       WorkerState::kFailed},
      {"crashed", [](std::stop_token) -> Result<int> { throw std::runtime_error("boom"); },
       WorkerState::kCrashed},
      {"crashed without std::exception", [](std::stop_token) -> Result<int> { throw 42; },
       WorkerState::kCrashed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Worker<int>::start(c.name, c.body);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->join_for(5s));
    EXPECT_EQ((*w)->state(), c.state);
  }
}

TEST(Worker, TakeResultFoldsACrashIntoAnErrorWithItsText) {
  auto w = Worker<int>::start("t", [](std::stop_token) -> Result<int> {
    throw std::runtime_error("índice fora do limite");
  });
  ASSERT_TRUE(w.ok());
  (*w)->join();
  auto r = (*w)->take_result("pânico ao codificar bloco");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fmt::format("{:#}", r.error()), "pânico ao codificar bloco: índice fora do limite");
}

TEST(Worker, ValueAndErrorPassThrough) {
  auto ok = Worker<int>::start("ok", [](std::stop_token) -> Result<int> { return 3; });
  auto bad = Worker<int>::start("bad", [](std::stop_token) -> Result<int> { return Error("x"); });
  (*ok)->join();
  (*bad)->join();
  auto a = (*ok)->take_result("p");
  auto b = (*bad)->take_result("p");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 3);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "x");
}

TEST(Worker, StopRequestReachesTheBody) {
  auto w = Worker<int>::start("loop", [](std::stop_token st) -> Result<int> {
    int turns = 0;
    while (!st.stop_requested() && turns < 5000) {
      std::this_thread::sleep_for(1ms);
      ++turns;
    }
    return st.stop_requested() ? 1 : 0;
  });
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->join_for(20ms));
  (*w)->request_stop();
  ASSERT_TRUE((*w)->join_for(5s));
  auto r = (*w)->take_result("p");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1);
}

// A body that ignores its stop for longer than the caller's deadline: the caller returns on
// time, drops its handle, and the body finishes later touching only what it owns.
TEST(Worker, LateWorkerIsLeftBehindSafely) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto w = Worker<std::string>::start(
        "teimoso", [finished, payload = std::string(4096, 'x')](std::stop_token) -> Result<std::string> {
          std::this_thread::sleep_for(300ms);
          finished->store(true);
          return payload.substr(0, 3);
        });
    ASSERT_TRUE(w.ok());
    (*w)->request_stop();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE((*w)->join_for(50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_EQ((*w)->state(), WorkerState::kRunning);
  }  // handle destroyed while the body still sleeps
  for (int i = 0; i < 200 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
}

// The process may end while a late worker still runs.
TEST(WorkerDeathTest, ProcessExitsCleanlyWithAWorkerLeftBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto w = Worker<int>::start("preso", [buf = std::vector<char>(1 << 16)](std::stop_token) -> Result<int> {
          std::this_thread::sleep_for(10s);
          return static_cast<int>(buf.size());
        });
        if (!w.ok() || (*w)->join_for(20ms)) std::exit(3);
        w = Error("dropped");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// One thread may call as often as it likes; after detach() the next thread to call owns it.
TEST(SequenceCheck, OneThreadAndAHandOverPass) {
  SequenceCheck check;
  check.check("primeira");
  check.check("primeira");
  check.detach();
  std::thread([&] {
    check.check("depois de entregue");
    check.check("depois de entregue");
  }).join();
}

// A second thread stops the process with the method's name where checks are on; release builds
// carry no check at all, and the call goes through.
TEST(SequenceCheckDeathTest, ASecondThreadIsCaughtWhereChecksAreOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto misuse = [] {
    SequenceCheck check;
    check.check("TrackWriter::push_sample");
    std::thread([&] { check.check("TrackWriter::push_sample"); }).join();
  };
  if (SequenceCheck::enabled()) {
    EXPECT_DEATH(misuse(), "erro interno: TrackWriter::push_sample chamado fora da thread que o usa");
  } else {
    misuse();
    EXPECT_EQ(sizeof(SequenceCheck), 1u);
  }
}

// ---- stops that wake waiters ----

// A waitable stop of one kind, kept alive by `owner`, and the way another thread raises it.
struct RaisableStop {
  std::shared_ptr<void> owner;
  const WaitableStop* stop = nullptr;
  std::function<void()> raise;
};

const char* const kStopKinds[] = {"stop flag", "cancellation", "worker stop token"};

RaisableStop make_stop(const std::string& kind) {
  if (kind == "stop flag") {
    auto f = std::make_shared<StopFlag>();
    return {f, f.get(), [f] { f->raise(42); }};
  }
  if (kind == "cancellation") {
    auto c = std::make_shared<Cancellation>(platform::make_wake_event());
    return {c, c.get(), [c] { c->request(); }};
  }
  struct Token {
    std::stop_source source;
    TokenStop stop{source.get_token()};
  };
  auto t = std::make_shared<Token>();
  return {t, &t->stop, [t] { t->source.request_stop(); }};
}

// The scheduler state of one of this process's threads ('S': asleep in a wait), from /proc.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : '?';
}

// Runs `wait` on a thread of its own and returns once that thread is blocked in it (or after
// 5 s of looking, so the raise may come before the wait, which must end it as well).
class Waiter {
 public:
  explicit Waiter(std::function<bool()> wait)
      : thread_([this, wait = std::move(wait)] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          stopped_ = wait();
          woke_ = std::chrono::steady_clock::now();
        }) {
    for (int i = 0; i < 5000; ++i) {
      const pid_t tid = tid_.load();
      if (tid != 0 && thread_state(tid) == 'S') break;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Joins and tells whether the wait reported its stop.
  bool join() {
    thread_.join();
    return stopped_;
  }
  std::chrono::steady_clock::time_point woke() const { return woke_; }

 private:
  std::atomic<pid_t> tid_{0};
  bool stopped_ = false;
  std::chrono::steady_clock::time_point woke_{};
  std::thread thread_;
};

// A wait far longer than any run of this test: ending early can only be the stop's doing.
constexpr auto kFullWait = 120s;
// Generous on a loaded machine; a woken waiter takes well under 10 ms.
constexpr auto kWakeBound = 2s;

TEST(Stop, ARaiseFromAnotherThreadEndsARealClockSleepAtOnce) {
  for (const char* kind : kStopKinds) {
    SCOPED_TRACE(kind);
    RaisableStop s = make_stop(kind);
    EXPECT_FALSE(s.stop->stopped());
    Waiter waiter([&s] { return platform::real_clock().sleep_for(kFullWait, *s.stop); });
    const auto raised = std::chrono::steady_clock::now();
    s.raise();
    EXPECT_TRUE(waiter.join());
    EXPECT_LT(waiter.woke() - raised, kWakeBound);
    EXPECT_TRUE(s.stop->stopped());
    // Raised before the wait: it returns at once.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.stop->wait_for(kFullWait));
    EXPECT_LT(std::chrono::steady_clock::now() - again, kWakeBound);
  }
}

TEST(Stop, AnUnraisedStopLetsTheSleepRunItsWholeLength) {
  for (const char* kind : kStopKinds) {
    SCOPED_TRACE(kind);
    RaisableStop s = make_stop(kind);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::real_clock().sleep_for(30ms, *s.stop));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    EXPECT_FALSE(s.stop->stopped());
  }
}

TEST(Stop, AStopEndsAFakeClockSleepAtTheInstantItIsRaised) {
  constexpr int64_t kTicksPerMs = 10'000;
  for (const char* kind : kStopKinds) {
    SCOPED_TRACE(kind);
    RaisableStop s = make_stop(kind);
    testing::FakeClock clock;
    clock.run_in_lockstep(2);
    const int64_t start = clock.ticks_100ns();
    int64_t woke_at = 0;
    bool stopped = false;
    std::thread sleeper([&] {
      stopped = clock.sleep_for(10'000ms, *s.stop);
      woke_at = clock.ticks_100ns();
      clock.leave();
    });
    clock.sleep_for(3'000ms);
    s.raise();
    clock.leave();
    sleeper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(woke_at - start, 3'000 * kTicksPerMs);
    // The sleeper's cut-short sleep counts what it slept, next to the raiser's own.
    EXPECT_EQ(clock.total_slept(), 6'000ms);
  }
}

TEST(Stop, AFakeClockSleepMovesTimeExactlyUnlessAlreadyStopped) {
  for (const char* kind : kStopKinds) {
    SCOPED_TRACE(kind);
    RaisableStop s = make_stop(kind);
    testing::FakeClock clock;
    const int64_t start = clock.ticks_100ns();
    EXPECT_FALSE(clock.sleep_for(700ms, *s.stop));
    EXPECT_EQ(clock.ticks_100ns() - start, 700 * 10'000);
    // Raised while asleep (the hook runs inside the sleep): reported, the time still moved.
    clock.on_sleep = [&s](std::chrono::milliseconds) { s.raise(); };
    EXPECT_TRUE(clock.sleep_for(300ms, *s.stop));
    EXPECT_EQ(clock.ticks_100ns() - start, 1'000 * 10'000);
    // Already raised: no time passes.
    EXPECT_TRUE(clock.sleep_for(5'000ms, *s.stop));
    EXPECT_EQ(clock.ticks_100ns() - start, 1'000 * 10'000);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{700ms, 300ms}));
  }
}

// The console control handler's request runs inside a real signal handler and still wakes a
// thread blocked on the cancellation.
TEST(Stop, ARequestFromASignalHandlerWakesAWaiter) {
  static Cancellation cancel(platform::make_wake_event());  // the handler points at it until exit
  ASSERT_TRUE(platform::install_console_control_handler(cancel));
  Waiter waiter([] { return cancel.wait_for(kFullWait); });
  const auto raised = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(waiter.join());
  EXPECT_LT(waiter.woke() - raised, kWakeBound);
  EXPECT_TRUE(cancel.requested());
  EXPECT_EQ(cancel.interrupts(), 1u);
}

TEST(Stop, AWorkersStopRequestWakesItsBodysSleep) {
  auto w = Worker<bool>::start("dorminhoco", [](std::stop_token st) -> Result<bool> {
    return platform::real_clock().sleep_for(kFullWait, TokenStop(st));
  });
  ASSERT_TRUE(w.ok());
  const auto raised = std::chrono::steady_clock::now();
  (*w)->request_stop();
  ASSERT_TRUE((*w)->join_for(kFullWait));
  EXPECT_LT(std::chrono::steady_clock::now() - raised, kWakeBound);
  auto r = (*w)->take_result("p");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace lumo
