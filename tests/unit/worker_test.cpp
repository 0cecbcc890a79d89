#include "core/worker.h"
#include "core/sequence_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace lumo
