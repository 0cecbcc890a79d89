#pragma once
// Baseline JPEG of a BGRA frame (alpha ignored) at quality 82 with 4:2:0 chroma, through
// TurboJPEG straight from the BGRA rows (no conversion copy).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"

namespace lumo {

inline constexpr int kJpegQuality = 82;

// Keeps one compressor and one output buffer, reused while the frame size is unchanged.
// One thread at a time.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // The JPEG bytes stay valid until the next call. A frame of 0 pixels is an error.
  Result<std::pair<const uint8_t*, size_t>> encode(const uint8_t* bgra, uint64_t width, uint64_t height);

 private:
  void* handle_ = nullptr;
  std::vector<uint8_t> out_;
};

}  // namespace lumo
