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
  // Sixteen independent partial sums in four four-lane vectors, so the additions do not wait
  // on one another; then four at a time, then one at a time for the last few taps. Written
  // out by hand: left to the auto-vectoriser, a plain loop became scalar adds with shuffles
  // at -O3 (more than twice as slow as at -O2). The fallback keeps the same sums in the same
  // order, so every build gives the same bits.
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
  Lanes a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
  for (; k + 16 <= n; k += 16) {
    a0 += load(t + k) * load(window + k);
    a1 += load(t + k + 4) * load(window + k + 4);
    a2 += load(t + k + 8) * load(window + k + 8);
    a3 += load(t + k + 12) * load(window + k + 12);
  }
  for (; k + 4 <= n; k += 4) a0 += load(t + k) * load(window + k);
  const Lanes v = (a0 + a1) + (a2 + a3);
#else
  float a[4][4] = {};
  for (; k + 16 <= n; k += 16) {
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 4; ++j) a[i][j] += t[k + 4 * i + j] * window[k + 4 * i + j];
  }
  for (; k + 4 <= n; k += 4) {
    for (size_t j = 0; j < 4; ++j) a[0][j] += t[k + j] * window[k + j];
  }
  float v[4];
  for (size_t j = 0; j < 4; ++j) v[j] = (a[0][j] + a[1][j]) + (a[2][j] + a[3][j]);
#endif
  float sum = (v[0] + v[1]) + (v[2] + v[3]);
  for (; k < n; ++k) sum += t[k] * window[k];
  return sum;
}

}  // namespace lumo
