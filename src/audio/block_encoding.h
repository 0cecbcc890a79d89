#pragma once
// Encoding of one audio block (16 kHz mono i16) into the bytes of its file, and the block's
// side file. Pure functions: safe to call from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumo {

enum class BlockCodec : uint8_t {
  kOpus = 1,  // Opus in Ogg, the default
  kWav = 2,
};

// "ogg" or "wav".
std::string_view block_extension(BlockCodec codec);
// "audio/ogg; codecs=opus" or "audio/wav".
std::string_view block_content_type(BlockCodec codec);

// The text written as the comment header's vendor string.
std::string opus_vendor_string();

// One Ogg stream (fresh random serial, fresh encoder) holding the samples as 20 ms Opus packets
// at 24 kbit/s for voice. A decoder that honours the pre-skip and the final granule position
// returns exactly samples.size() samples (three times as many at 48 kHz). Fails with
// "opus_encoder_create: <code>" or "opus_encode: <code>".
Result<std::vector<uint8_t>> encode_opus_ogg(std::span<const int16_t> samples);

// The canonical 44-byte PCM header (16 kHz, mono, 16 bits) followed by the samples.
std::vector<uint8_t> encode_wav(std::span<const int16_t> samples);

// What the upload queue learns about a block, as compact JSON with sorted keys.
struct BlockInfo {
  std::string_view track;
  uint32_t seq = 0;
  uint64_t start_ms = 0;
  uint64_t duration_ms = 0;
  float speech_ratio = 0.0f;
  BlockCodec codec = BlockCodec::kOpus;
};
std::string block_side_file(const BlockInfo& info);

}  // namespace lumo
