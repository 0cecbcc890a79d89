#include "audio/decimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace lumo {

std::vector<float> decimation_taps(uint32_t rate_hz) {
  if (rate_hz < 2 * kBlockRateHz) return {1.0f};
  constexpr int kTaps = 127;
  constexpr int kMid = kTaps / 2;
  const double pi = std::numbers::pi;
  const double fc = 7000.0 / static_cast<double>(rate_hz);
  std::vector<double> h(kTaps);
  double sum = 0.0;
  for (int n = 0; n < kTaps; ++n) {
    const int m = n - kMid;
    const double sinc = m == 0 ? 2.0 * fc : std::sin(2.0 * pi * fc * m) / (pi * m);
    const double w = 0.42 - 0.5 * std::cos(2.0 * pi * n / (kTaps - 1)) +
                     0.08 * std::cos(4.0 * pi * n / (kTaps - 1));
    h[n] = sinc * w;
    sum += h[n];
  }
  std::vector<float> taps(kTaps);
  for (int n = 0; n < kTaps; ++n) taps[n] = static_cast<float>(h[n] / sum);
  return taps;
}

int16_t sample_to_i16(float y) {
  const double v = std::round(static_cast<double>(y) * 32767.0);
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

Decimator::Decimator(uint32_t rate_hz)
    : taps_(decimation_taps(rate_hz)),
      ring_(2 * taps_.size(), 0.0f),
      factor_(std::max<uint32_t>(rate_hz / kBlockRateHz, 1)) {}

float Decimator::dot(const float* window) const {
  // Eight independent partial sums, so the additions do not wait on one another. They are
  // written as two four-lane vectors: left to the auto-vectoriser, the same loop became
  // scalar adds with shuffles at -O3 (more than twice as slow as at -O2). Lane j of the two
  // vectors holds partial sum j and the sums are combined in one fixed order, so every build
  // gives the same bits.
  const float* t = taps_.data();
  const size_t n = taps_.size();
  size_t k = 0;
#if defined(__GNUC__)
  using Lanes = float __attribute__((vector_size(16)));
  const auto load = [](const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  Lanes lo = {0, 0, 0, 0};
  Lanes hi = {0, 0, 0, 0};
  for (; k + 8 <= n; k += 8) {
    lo += load(t + k) * load(window + k);
    hi += load(t + k + 4) * load(window + k + 4);
  }
  const float acc[8] = {lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]};
#else
  float acc[8] = {};
  for (; k + 8 <= n; k += 8) {
    for (size_t j = 0; j < 8; ++j) acc[j] += t[k + j] * window[k + j];
  }
#endif
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; k < n; ++k) sum += t[k] * window[k];
  return sum;
}

}  // namespace lumo
