#pragma once
// A check that methods documented as "one thread only" are called on one thread. It binds to
// the first thread that calls check() and stops the process with the method's name when any
// other thread calls; detach() forgets the thread, for an object handed to another one.
//
// On in builds with assertions (debug and the sanitizer builds), where a mistaken caller shows
// at once instead of as a rare race; in release builds every call compiles to nothing.
//
// Threads: check() and detach() may be called from any thread.

#include <atomic>
#include <thread>

#if !defined(LUMO_SEQUENCE_CHECKS)
#if defined(NDEBUG)
#define LUMO_SEQUENCE_CHECKS 0
#else
#define LUMO_SEQUENCE_CHECKS 1
#endif
#endif

namespace lumo {

// Stops the process after writing "erro interno: <what> chamado fora da thread que o usa" to
// standard error.
[[noreturn]] void sequence_check_failed(const char* what);

class SequenceCheck {
 public:
  SequenceCheck() = default;
  SequenceCheck(const SequenceCheck&) = delete;
  SequenceCheck& operator=(const SequenceCheck&) = delete;

#if LUMO_SEQUENCE_CHECKS
  void check(const char* what) const {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id expected{};
    if (owner_.compare_exchange_strong(expected, me, std::memory_order_relaxed) || expected == me) return;
    sequence_check_failed(what);
  }
  void detach() { owner_.store(std::thread::id{}, std::memory_order_relaxed); }
  static constexpr bool enabled() { return true; }

 private:
  mutable std::atomic<std::thread::id> owner_{};
#else
  void check(const char*) const {}
  void detach() {}
  static constexpr bool enabled() { return false; }
#endif
};

}  // namespace lumo
