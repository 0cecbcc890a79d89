#pragma once
// A clock that never waits: sleep_for records the request and moves both the monotonic and
// the wall clock forward by it, so back-off schedules and timeouts run instantly.

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace lumo::testing {

class SteppedClock : public platform::Clock {
 public:
  explicit SteppedClock(std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::now())
      : wall_(wall_start) {}

  int64_t ticks_100ns() override {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    advance_locked(d);
  }

  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    advance_locked(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::chrono::milliseconds total_slept() const {
    std::lock_guard lock(mutex_);
    std::chrono::milliseconds sum{0};
    for (auto s : sleeps_) sum += s;
    return sum;
  }

 private:
  void advance_locked(std::chrono::milliseconds d) {
    ticks_ += d.count() * 10'000;
    wall_ += d;
  }

  mutable std::mutex mutex_;
  int64_t ticks_ = 1'000'000'000;
  std::chrono::system_clock::time_point wall_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace lumo::testing
