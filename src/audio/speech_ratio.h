#pragma once
// How much of a block is speech: the share of its 30 ms windows louder than a threshold set
// 10 dB above the track's noise floor (and never below -50 dB). The floor is carried from
// block to block: it follows a quieter room at once but rises at most 3 dB per block, so a
// long stretch of talk does not become the new floor.

#include <cstdint>
#include <optional>
#include <span>

namespace lumo {

inline constexpr size_t kSpeechWindowSamples = 480;  // 30 ms at 16 kHz

struct SpeechMeasure {
  float ratio = 0.0f;                    // windows above the threshold / all full windows
  std::optional<float> noise_floor_db;   // the floor to carry into the next block
  float threshold_db = -50.0f;
};

// Level of one window in dB full scale; -120 when its mean square is below 1.
float window_level_db(std::span<const int16_t> window);

// Measures one block of 16 kHz samples given the floor carried from earlier blocks. A block
// without one full window, or whose windows are all at or below -100 dB, keeps the floor.
SpeechMeasure measure_speech(std::span<const int16_t> samples, std::optional<float> noise_floor_db);

}  // namespace lumo
