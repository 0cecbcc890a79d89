/*
 * Computes a block's speech ratio. Each full 30 ms window gets an RMS level in dBFS, and the
 * tenth-percentile audible level updates the carried noise floor. The ratio then counts the
 * windows above the threshold set from that floor. Trailing samples short of a full window are
 * ignored.
 */
#include "audio/speech_ratio.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumo {

namespace {

float threshold_for(std::optional<float> floor_db) {
  return floor_db ? std::max(*floor_db + 10.0f, -50.0f) : -50.0f;
}

}  // namespace

float window_level_db(std::span<const int16_t> window) {
  int64_t sum = 0;
  for (int16_t s : window) sum += static_cast<int64_t>(s) * s;
  const double ms = static_cast<double>(sum) / static_cast<double>(kSpeechWindowSamples);
  // A mean square below 1 (an all-zero window, for instance) would give the log of zero or near
  // it, so it gets -120, which is under the -100 audible cut used in measure_speech.
  if (ms < 1.0) return -120.0f;
  const double rms = std::sqrt(ms) / 32768.0;
  return static_cast<float>(10.0 * std::log10(rms * rms));
}

SpeechMeasure measure_speech(std::span<const int16_t> samples, std::optional<float> noise_floor_db) {
  const size_t windows = samples.size() / kSpeechWindowSamples;
  if (windows == 0) return {0.0f, noise_floor_db, threshold_for(noise_floor_db)};

  std::vector<float> levels(windows);
  for (size_t w = 0; w < windows; ++w) {
    levels[w] = window_level_db(samples.subspan(w * kSpeechWindowSamples, kSpeechWindowSamples));
  }

  std::vector<float> audible;
  audible.reserve(windows);
  for (float l : levels) {
    if (l > -100.0f) audible.push_back(l);
  }

  SpeechMeasure m;
  if (audible.empty()) {
    m.noise_floor_db = noise_floor_db;
  } else {
    std::sort(audible.begin(), audible.end());
    // For a block of 1000 audible windows this takes index 100 after sorting, the 101st quietest.
    const float p10 = audible[audible.size() / 10];
    // The floor follows a quieter room at once but rises by at most 3 dB. For example, a carried
    // -60 with p10 at -40 gives -57, so the threshold becomes -47.
    m.noise_floor_db = noise_floor_db ? std::min(p10, *noise_floor_db + 3.0f) : p10;
  }
  m.threshold_db = threshold_for(m.noise_floor_db);
  const auto speech = std::count_if(levels.begin(), levels.end(),
                                    [&](float l) { return l > m.threshold_db; });
  m.ratio = static_cast<float>(speech) / static_cast<float>(windows);
  return m;
}

}  // namespace lumo
