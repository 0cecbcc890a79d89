/*
 * The real clock on POSIX: monotonic ticks from CLOCK_MONOTONIC converted to Ticks100ns, wall time
 * from system_clock, and sleeps that either block or end early through a WaitableStop.
 */
#include <time.h>

#include <thread>

#include "core/ticks.h"
#include "platform/clock.h"

namespace lumo::platform {

namespace {
class PosixClock final : public Clock {
 public:
  int64_t ticks_100ns() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::duration_cast<Ticks100ns>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))
        .count();
  }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  bool sleep_for(std::chrono::milliseconds d, const WaitableStop& stop) override { return stop.wait_for(d); }
};
}  // namespace

// A function-local static: one instance, built on the first call.
Clock& real_clock() {
  static PosixClock clock;
  return clock;
}

}  // namespace lumo::platform
