#include <time.h>

#include <thread>

#include "platform/clock.h"

namespace lumo::platform {

namespace {
class PosixClock final : public Clock {
 public:
  int64_t ticks_100ns() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
  }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& real_clock() {
  static PosixClock clock;
  return clock;
}

}  // namespace lumo::platform
