// How long a thread blocked on a stop takes to run again once another thread raises it
// (target: under 10 ms; in practice tens of microseconds). The waiter is given its wait
// before the raise: the raiser looks for it asleep in /proc, so the figure is the wake-up,
// not the thread start.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/cancellation.h"
#include "core/stop_flag.h"
#include "core/worker.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/wake_event.h"

namespace {

using namespace lumo;

char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : '?';
}

// One wake-up: a thread sleeps on `stop` through the real clock, `raise` ends it; the time
// from the raise to the waiter running again is the iteration's time.
template <typename Raise>
double one_wake(const WaitableStop& stop, Raise raise) {
  std::atomic<pid_t> tid{0};
  std::chrono::steady_clock::time_point woke;
  std::thread waiter([&] {
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    (void)platform::real_clock().sleep_for(std::chrono::seconds(30), stop);
    woke = std::chrono::steady_clock::now();
  });
  for (int i = 0; i < 5000; ++i) {
    const pid_t t = tid.load();
    if (t != 0 && thread_state(t) == 'S') break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto raised = std::chrono::steady_clock::now();
  raise();
  waiter.join();
  return std::chrono::duration<double>(woke - raised).count();
}

void BM_WakeOnStopFlag(benchmark::State& state) {
  for (auto _ : state) {
    StopFlag flag;
    state.SetIterationTime(one_wake(flag, [&] { flag.raise(1); }));
  }
}
BENCHMARK(BM_WakeOnStopFlag)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_WakeOnCancellation(benchmark::State& state) {
  for (auto _ : state) {
    Cancellation cancel(platform::make_wake_event());
    state.SetIterationTime(one_wake(cancel, [&] { cancel.request(); }));
  }
}
BENCHMARK(BM_WakeOnCancellation)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_WakeOnWorkerStopToken(benchmark::State& state) {
  for (auto _ : state) {
    std::stop_source source;
    const TokenStop stop(source.get_token());
    state.SetIterationTime(one_wake(stop, [&] { source.request_stop(); }));
  }
}
BENCHMARK(BM_WakeOnWorkerStopToken)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// The cancellation raised the way Ctrl+C raises it: a real signal, handled by the engine's
// console control handler.
void BM_WakeOnSignalledCancellation(benchmark::State& state) {
  for (auto _ : state) {
    // The handler keeps the last one it was given: each lives until exit.
    auto* cancel = new Cancellation(platform::make_wake_event());
    (void)platform::install_console_control_handler(*cancel);
    state.SetIterationTime(one_wake(*cancel, [] { ::kill(::getpid(), SIGTERM); }));
  }
}
BENCHMARK(BM_WakeOnSignalledCancellation)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
