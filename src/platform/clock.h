#pragma once
// Clock facility: the monotonic performance counter in 100 ns ticks (the common time axis of
// a recording), the wall clock, and sleeping. Production code takes a Clock& so tests can
// inject a fake.
//
// A pause that a stop should cut short sleeps on that stop (`sleep_for(d, stop)`): the pause
// keeps its length, and a stop raised meanwhile ends it at once.

#include <chrono>
#include <cstdint>

#include "core/waitable_stop.h"

namespace lumo::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic ticks of 100 ns (QueryPerformanceCounter on Windows, CLOCK_MONOTONIC elsewhere).
  virtual int64_t ticks_100ns() = 0;
  // Wall-clock time (UTC).
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Sleeps for `d` unless `stop` comes first; true when it came (at once when it already had).
  // Real clocks wait on the stop itself; a fake one moves its time instead.
  virtual bool sleep_for(std::chrono::milliseconds d, const WaitableStop& stop) = 0;
};

// The process's real clock; thread-safe.
Clock& real_clock();

}  // namespace lumo::platform
