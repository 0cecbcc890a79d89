#pragma once
// The common time axis of a recording: the performance counter in ticks of 100 ns, and the
// conversions between ticks and audio frames at a sample rate.

#include <chrono>
#include <cstdint>
#include <ratio>

namespace lumo {

using Ticks100ns = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

inline constexpr uint64_t kTicksPerSecond = static_cast<uint64_t>(Ticks100ns::period::den);
inline constexpr uint64_t kTicksPerMs = kTicksPerSecond / 1000;

// floor(ticks × rate / 10^7), without overflowing for any realistic duration.
constexpr uint64_t frames_in_ticks(uint64_t ticks, uint32_t rate_hz) {
  return ticks / kTicksPerSecond * rate_hz + ticks % kTicksPerSecond * rate_hz / kTicksPerSecond;
}

// floor(frames × 10^7 / rate), the inverse; `rate_hz` must not be 0.
constexpr uint64_t ticks_in_frames(uint64_t frames, uint32_t rate_hz) {
  return frames / rate_hz * kTicksPerSecond + frames % rate_hz * kTicksPerSecond / rate_hz;
}

// floor(count × 10^7 / frequency) for a counter running at `frequency` Hz, without overflow.
constexpr int64_t counter_to_ticks(int64_t count, int64_t frequency) {
  constexpr auto kPerSecond = static_cast<int64_t>(kTicksPerSecond);
  return count / frequency * kPerSecond + count % frequency * kPerSecond / frequency;
}

}  // namespace lumo
