#pragma once
// An event that is set once and then stays set, waited for by threads. `set` may be called
// from a signal handler or a console control handler thread, so an implementation may only
// use what those allow (an atomic store, write(2), SetEvent). The platform makes the real
// one (platform/wake_event.h); PollingWakeEvent is the portable stand-in when the system
// gives none.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace lumo {

class WakeEvent {
 public:
  virtual ~WakeEvent() = default;
  // Async-signal-safe; setting it again changes nothing.
  virtual void set() noexcept = 0;
  // Blocks for `limit` or until the event is set; true when it is set. Any thread.
  virtual bool wait_for(std::chrono::nanoseconds limit) = 0;
};

// Notices `set` within one slice instead of at once; for a system that refuses a real event.
class PollingWakeEvent final : public WakeEvent {
 public:
  void set() noexcept override { set_.store(true); }
  bool wait_for(std::chrono::nanoseconds limit) override {
    constexpr std::chrono::milliseconds kSlice{5};
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!set_.load()) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
    }
    return true;
  }

 private:
  std::atomic<bool> set_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace lumo
