#pragma once
// The one fake clock of the tests: it never waits. sleep_for records the request and moves the
// monotonic ticks (and, unless frozen, the wall clock) forward by it, so back-off schedules,
// polls and timeouts run instantly; `on_sleep` sees the total slept after each sleep, so a test
// can change the world between passes. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace lumo::testing {

struct FakeClockStart {
  int64_t ticks_100ns = 1'000'000'000;
  std::chrono::system_clock::time_point wall{};
  // The wall clock stays at `wall` whatever is slept.
  bool frozen_wall = false;
};

class FakeClock : public platform::Clock {
 public:
  FakeClock() : FakeClock(FakeClockStart{}) {}
  explicit FakeClock(FakeClockStart start)
      : ticks_(start.ticks_100ns), wall_(start.wall), frozen_wall_(start.frozen_wall) {}
  // Starts at the given wall time.
  explicit FakeClock(std::chrono::system_clock::time_point wall) : FakeClock(FakeClockStart{.wall = wall}) {}

  int64_t ticks_100ns() override {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::chrono::milliseconds total;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      slept_ += d;
      total = slept_;
      advance_locked(d.count() * 10'000);
    }
    if (on_sleep) on_sleep(total);
  }

  void advance(std::chrono::milliseconds d) { advance_ticks(d.count() * 10'000); }
  void advance_ticks(int64_t ticks) {
    std::lock_guard lock(mutex_);
    advance_locked(ticks);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::chrono::milliseconds total_slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }

  // Called after each sleep with the total slept so far, outside the clock's lock.
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  void advance_locked(int64_t ticks) {
    ticks_ += ticks;
    if (!frozen_wall_) wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks));
  }
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

  mutable std::mutex mutex_;
  int64_t ticks_;
  std::chrono::system_clock::time_point wall_;
  bool frozen_wall_;
  std::chrono::milliseconds slept_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace lumo::testing
