#pragma once
// Low-pass filter and decimation from the capture rate to 16 kHz, one input sample at a time.
// The ring buffer holds every input twice (at pos and pos + taps), so each output is a single
// contiguous dot product over the last `taps` inputs, computed once per `factor` inputs.
// Not thread-safe: one owner feeds it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo {

inline constexpr uint32_t kBlockRateHz = 16000;

// Taps for decimating from rate_hz to 16 kHz: a single 1.0 below 32 kHz (nothing to remove),
// otherwise 127 Blackman-windowed sinc taps with a 7 kHz cutoff, normalised to unit DC gain.
std::vector<float> decimation_taps(uint32_t rate_hz);

// round(y * 32767), halves away from zero, clamped to the i16 range; NaN becomes 0.
int16_t sample_to_i16(float y);

class Decimator {
 public:
  explicit Decimator(uint32_t rate_hz);

  // Feeds one input sample; every factor()-th call writes the next output to *out and
  // returns true. The first output comes on the factor()-th input; the filter delay is kept.
  bool push(float x, float* out) {
    const size_t n = taps_.size();
    const size_t p = pos_;
    ring_[p] = x;
    ring_[p + n] = x;
    pos_ = p + 1 == n ? 0 : p + 1;
    if (++phase_ < factor_) return false;
    phase_ = 0;
    *out = dot(ring_.data() + p + 1);
    return true;
  }

  uint32_t factor() const { return factor_; }
  const std::vector<float>& taps() const { return taps_; }

 private:
  float dot(const float* window) const;

  std::vector<float> taps_;
  std::vector<float> ring_;
  uint32_t factor_;
  size_t pos_ = 0;
  uint32_t phase_ = 0;
};

}  // namespace lumo
