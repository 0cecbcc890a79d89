#pragma once
// The one fake clock of the tests: it never waits. sleep_for records the request and moves the
// monotonic ticks (and, unless frozen, the wall clock) forward by it, so back-off schedules,
// polls and timeouts run instantly; `on_sleep` sees the total slept after each sleep, so a test
// can change the world between passes. Thread-safe.
//
// A sleep on a stop (`sleep_for(d, stop)`) returns at once, without moving the time, when the
// stop has already come; otherwise it moves the time by exactly `d` and tells whether the stop
// came meanwhile (from `on_sleep`, say).
//
// Threads that share the clock's time can run in lockstep instead (`run_in_lockstep`): a sleep
// then waits until every party sleeps and moves the time to the earliest wake-up, so the
// threads see the same order of events however the system schedules them.

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <list>
#include <vector>

#include "core/waitable_stop.h"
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
  void sleep_for(std::chrono::milliseconds d) override { (void)sleep(d, nullptr); }
  bool sleep_for(std::chrono::milliseconds d, const WaitableStop& stop) override { return sleep(d, &stop); }

  // From now on `parties` threads sleep in lockstep; each calls `leave` when it will sleep no
  // more. A wait that sees no progress for 10 s of real time moves on alone, so a stuck test
  // fails its checks instead of hanging.
  void run_in_lockstep(int parties) {
    std::lock_guard lock(mutex_);
    parties_ = parties;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (parties_ > 0) --parties_;
    turn_.notify_all();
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
  struct Wakeup {
    int64_t due;
    const WaitableStop* stop;  // may be null
  };

  bool sleep(std::chrono::milliseconds d, const WaitableStop* stop) {
    std::chrono::milliseconds total;
    {
      std::unique_lock lock(mutex_);
      if (stop != nullptr && stop->stopped()) return true;
      if (parties_ == 0) {
        advance_locked(d.count() * 10'000);
        record_locked(d);
      } else {
        const int64_t due = ticks_ + d.count() * 10'000;
        const int64_t start = ticks_;
        wait_turn_locked(lock, due, stop);
        // A sleep cut short by its stop counts what it slept.
        record_locked(ticks_ < due ? std::chrono::milliseconds((ticks_ - start) / 10'000) : d);
      }
      total = slept_;
    }
    if (on_sleep) on_sleep(total);
    return stop != nullptr && stop->stopped();
  }
  void record_locked(std::chrono::milliseconds d) {
    sleeps_.push_back(d);
    slept_ += d;
  }
  void advance_locked(int64_t ticks) {
    ticks_ += ticks;
    if (!frozen_wall_) wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks));
  }
  // A sleeper whose stop has come is due now.
  int64_t earliest_wakeup_locked() const {
    int64_t earliest = INT64_MAX;
    for (const Wakeup& w : wakeups_) earliest = std::min(earliest, w.stop && w.stop->stopped() ? ticks_ : w.due);
    return earliest;
  }
  void wait_turn_locked(std::unique_lock<std::mutex>& lock, int64_t due, const WaitableStop* stop) {
    wakeups_.push_back({due, stop});
    const auto mine = std::prev(wakeups_.end());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ticks_ < due && !(stop && stop->stopped())) {
      if (static_cast<int>(wakeups_.size()) >= parties_ && earliest_wakeup_locked() > ticks_) {
        advance_locked(earliest_wakeup_locked() - ticks_);
        turn_.notify_all();
      } else if (std::chrono::steady_clock::now() >= give_up) {
        advance_locked(due - ticks_);
      } else {
        // A stop raised by a thread outside the lockstep notifies nobody: look again soon.
        turn_.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    wakeups_.erase(mine);
    turn_.notify_all();
  }
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

  mutable std::mutex mutex_;
  int64_t ticks_;
  std::chrono::system_clock::time_point wall_;
  bool frozen_wall_;
  std::chrono::milliseconds slept_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  // Lockstep: the parties, and the wake-up instants of those asleep.
  int parties_ = 0;
  std::list<Wakeup> wakeups_;
  std::condition_variable turn_;
};

}  // namespace lumo::testing
