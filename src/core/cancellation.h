#pragma once
// The engine's cancellation flag and interrupt count. One instance lives for the whole
// process (created in the entry and handed down by reference); the console control handler
// and the stop-file watcher raise it, every other thread only reads it or waits on it.
// Nothing clears it.
//
// request() is async-signal-safe: both cells are lock-free atomics, and the wake event it
// sets is one a signal handler may set (platform::make_wake_event()). Waiters wake at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/waitable_stop.h"
#include "core/wake_event.h"

namespace lumo {

class Cancellation final : public WaitableStop {
 public:
  // `wake` must not be null; the entry passes the platform's event.
  explicit Cancellation(std::unique_ptr<WakeEvent> wake) : wake_(std::move(wake)) {}
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Sets the flag, then counts the request (two separate atomic steps, in this order), then
  // wakes the waiters.
  void request() noexcept {
    flag_.store(true, std::memory_order_seq_cst);
    interrupts_.fetch_add(1, std::memory_order_seq_cst);
    wake_->set();
  }
  bool requested() const noexcept { return flag_.load(std::memory_order_seq_cst); }
  uint32_t interrupts() const noexcept { return interrupts_.load(std::memory_order_seq_cst); }

  bool stopped() const noexcept override { return requested(); }
  bool wait_for(std::chrono::nanoseconds limit) const override {
    if (requested()) return true;
    (void)wake_->wait_for(limit);
    return requested();
  }

  // The cancellation check handed to long-running commands.
  std::function<bool()> check() const {
    return [this] { return requested(); };
  }

 private:
  std::atomic<bool> flag_{false};
  std::atomic<uint32_t> interrupts_{0};
  const std::unique_ptr<WakeEvent> wake_;
  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
};

using CancelCheck = std::function<bool()>;

}  // namespace lumo
