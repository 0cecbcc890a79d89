#pragma once
// The canonical 44-byte header of a 16-bit PCM WAV file, written and read in one place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace lumo {

inline constexpr size_t kWavHeaderBytes = 44;
// The largest data size the 32-bit RIFF size field can describe (4 GiB − 1 − 36, even).
inline constexpr uint64_t kWavMaxDataBytes = 4'294'967'259ULL;

// RIFF/WAVE header for 16-bit PCM with `data_bytes` of samples; sizes beyond the format's
// limit are clamped to kWavMaxDataBytes.
std::array<uint8_t, kWavHeaderBytes> wav_header(uint32_t rate_hz, uint16_t channels, uint64_t data_bytes);

// Where the samples of a 16-bit PCM WAV file lie.
struct WavLayout {
  uint32_t rate_hz = 0;
  uint16_t channels = 0;
  // Byte offset and size of the data chunk (cut to what the file holds).
  size_t data_offset = 0;
  size_t data_bytes = 0;
};

// Walks the chunks of a RIFF/WAVE file. Fails with "não é um WAV PCM de 16 bits" for anything
// else (another encoding, no format chunk before the data, a truncated header).
Result<WavLayout> parse_wav(std::string_view bytes);

}  // namespace lumo
