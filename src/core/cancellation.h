#pragma once
// The engine's cancellation flag and interrupt count. One instance lives for the whole
// process (created in the entry and handed down by reference); the console control handler
// and the stop-file watcher raise it, every other thread only reads it. Nothing clears it.
//
// request() is async-signal-safe: both cells are lock-free atomics.

#include <atomic>
#include <cstdint>
#include <functional>

namespace lumo {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Sets the flag, then counts the request (two separate atomic steps, in this order).
  void request() noexcept {
    flag_.store(true, std::memory_order_seq_cst);
    interrupts_.fetch_add(1, std::memory_order_seq_cst);
  }
  bool requested() const noexcept { return flag_.load(std::memory_order_seq_cst); }
  uint32_t interrupts() const noexcept { return interrupts_.load(std::memory_order_seq_cst); }

  // The cancellation check handed to long-running commands.
  std::function<bool()> check() const {
    return [this] { return requested(); };
  }

 private:
  std::atomic<bool> flag_{false};
  std::atomic<uint32_t> interrupts_{0};
  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
};

using CancelCheck = std::function<bool()>;

}  // namespace lumo
