#pragma once
// Video encoder facility: H.264 in MP4 from raw BGRA frames. Linux: FFmpeg's libavcodec
// (libx264) and libavformat; Windows: a Media Foundation sink writer.
//
// One encoder writes one file. Calls come from one thread (the frame loop's); the encoder
// may use threads of its own, which finish() waits for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/error.h"

namespace lumo::platform {

struct VideoSettings {
  // Every encoder refuses a zero size or rate.
  bool valid() const { return width != 0 && height != 0 && fps != 0; }
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 5;
  uint32_t bit_rate = 800'000;  // bits per second
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // One frame of width * height * 4 bytes, BGRA, stored bottom-up (the first row in memory
  // is the bottom row of the picture), at `ticks_100ns` on the recording's clock. The first
  // frame's time is the file's time zero. A refused frame leaves the file usable.
  virtual Status send_frame(const uint8_t* bgra_bottom_up, int64_t ticks_100ns) = 0;
  // Drains the encoder and completes the file. After a failure the file is unusable.
  virtual Status finish() = 0;
};

using VideoEncoderFactory =
    std::function<Result<std::unique_ptr<VideoEncoder>>(const VideoSettings&, const std::filesystem::path&)>;

}  // namespace lumo::platform
