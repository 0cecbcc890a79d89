/*
 * Implements the platform Clock with the performance counter for monotonic 100 ns ticks, the
 * system clock for wall time, and Sleep or a WaitableStop for waits; real_clock hands out one
 * shared instance built on first use.
 */
#include <windows.h>

#include <algorithm>

#include "core/ticks.h"
#include "platform/clock.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform {

namespace {

class WinClock final : public Clock {
 public:
  WinClock() {
    LARGE_INTEGER f{};
    // Cannot fail on Windows XP and later; a zero would only mean a broken system.
    QueryPerformanceFrequency(&f);
    frequency_ = f.QuadPart > 0 ? f.QuadPart : 1;
  }

  int64_t ticks_100ns() override {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    return counter_to_ticks(c.QuadPart, frequency_);
  }

  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

  void sleep_for(std::chrono::milliseconds d) override {
    if (d.count() <= 0) return;
    // The wait is capped below INFINITE, so a huge duration never turns into an endless sleep.
    Sleep(static_cast<DWORD>(std::min<int64_t>(d.count(), INFINITE - 1)));
  }

  bool sleep_for(std::chrono::milliseconds d, const WaitableStop& stop) override { return stop.wait_for(d); }

 private:
  int64_t frequency_ = 1;
};

}  // namespace

Clock& real_clock() {
  static WinClock clock;
  return clock;
}

}  // namespace lumo::platform
