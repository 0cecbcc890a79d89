#pragma once
// A recording session's stop flag. It is raised once, with the clock instant of the stop
// (100 ns ticks), so every track can end on exactly the same frame however late each
// worker notices. Any thread may read it; raising it again changes nothing.

#include <atomic>
#include <cstdint>

namespace lumo {

class StopFlag {
 public:
  // The first raise wins. An instant of 0 is taken as 1 so that "raised" stays visible.
  void raise(uint64_t at_ticks) noexcept {
    uint64_t none = 0;
    at_.compare_exchange_strong(none, at_ticks == 0 ? 1 : at_ticks);
  }
  bool raised() const noexcept { return at_.load() != 0; }
  // The stop instant; 0 while the flag is down.
  uint64_t at_ticks() const noexcept { return at_.load(); }

 private:
  std::atomic<uint64_t> at_{0};
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
};

}  // namespace lumo
