#pragma once
// A stop that a waiting thread can be woken by. Every loop that pauses between passes waits
// on the stop that ends it instead of sleeping and checking afterwards, so a stop is noticed
// the moment it is raised while the pause itself keeps its length. Implemented by the stop
// flag, the cancellation and a worker's stop token (TokenStop in core/worker.h); a clock
// sleeps on one with `Clock::sleep_for(d, stop)`.

#include <chrono>

namespace lumo {

class WaitableStop {
 public:
  // Whether the stop has come. Never blocks; any thread.
  virtual bool stopped() const noexcept = 0;
  // Blocks for `limit` or until the stop comes, whichever is first; true when it came (at
  // once when it already had). Any thread, any number at a time.
  virtual bool wait_for(std::chrono::nanoseconds limit) const = 0;

 protected:
  ~WaitableStop() = default;
};

}  // namespace lumo
