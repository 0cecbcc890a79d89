#pragma once
// A recording session's stop flag. It is raised once, with the clock instant of the stop
// (100 ns ticks), so every track can end on exactly the same frame however late each
// worker notices. Any thread may read it or wait on it (a raise wakes every waiter at once);
// raising it again changes nothing. Not for signal handlers: raise() takes a lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/waitable_stop.h"

namespace lumo {

class StopFlag final : public WaitableStop {
 public:
  StopFlag() = default;
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  // The first raise wins; true for that one. An instant of 0 is taken as 1 so that "raised"
  // stays visible (a flag whose instant nobody reads is raised with 0).
  bool raise(uint64_t at_ticks) noexcept {
    uint64_t none = 0;
    if (!at_.compare_exchange_strong(none, at_ticks == 0 ? 1 : at_ticks)) return false;
    // Taking the lock orders the raise after any waiter's check and before its wait.
    { std::lock_guard lock(mu_); }
    raised_cv_.notify_all();
    return true;
  }
  bool raised() const noexcept { return at_.load() != 0; }
  // The stop instant; 0 while the flag is down.
  uint64_t at_ticks() const noexcept { return at_.load(); }

  bool stopped() const noexcept override { return raised(); }
  bool wait_for(std::chrono::nanoseconds limit) const override {
    if (raised()) return true;
    std::unique_lock lock(mu_);
    return raised_cv_.wait_for(lock, limit, [this] { return raised(); });
  }

 private:
  std::atomic<uint64_t> at_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable raised_cv_;
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
};

}  // namespace lumo
