#pragma once
// Video blocks: the window drawn into a 1280 x 720 canvas and sent to an H.264 encoder at
// 5 frames per second, in 30-second MP4 blocks with JSON side files.
//
// One VideoBlocks lives for one run of the frame loop, on the loop's thread.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "frames/frame_loop.h"
#include "platform/video_encoder.h"
#include "platform/window_capture.h"
#include "spool/entry.h"
#include "spool/layout.h"

namespace lumo {

inline constexpr uint32_t kCanvasWidth = 1280;
inline constexpr uint32_t kCanvasHeight = 720;
inline constexpr size_t kCanvasBytes = size_t(kCanvasWidth) * kCanvasHeight * 4;
inline constexpr int64_t kVideoFrameMs = 200;
inline constexpr int64_t kVideoBlockMs = int64_t(spool::kBlockLengthMs);

// Letterboxes a width x height BGRA frame into the bottom-up canvas (kCanvasBytes), never
// enlarging: black everywhere else, alpha 255 in the picture.
void draw_canvas(const uint8_t* bgra, uint64_t width, uint64_t height, uint8_t* canvas);

class VideoBlocks {
 public:
  VideoBlocks(VideoOutput output, platform::VideoEncoderFactory encoder, Console& console);
  ~VideoBlocks();

  // One video step at `now_ms` (milliseconds from t0): opens or rolls the block, draws the
  // latest frame (black without one or outside a meeting) and sends as many copies as the
  // 200 ms grid asks for since the block started. A block that cannot be opened (a full disk,
  // an encoder missing) is tried again one block length later; the first such failure of the
  // run is reported, frames go on meanwhile.
  void step(int64_t now_ms, bool in_meeting, platform::FrameSlot& slot);
  // Closes the current block, if any, ending it at `end_ms`.
  void close(int64_t end_ms);

  // No block is open and none will be tried before the next block boundary.
  bool waiting_to_retry() const { return retry_at_ms_.has_value(); }

 private:
  struct Block {
    std::unique_ptr<platform::VideoEncoder> encoder;
    uint32_t n = 0;
    int64_t start_ms = 0;
    int64_t sent = 0;
    std::optional<spool::PartFile> part;
  };

  Result<Block> open(int64_t now_ms);

  VideoOutput output_;
  platform::VideoEncoderFactory factory_;
  Console& console_;
  std::vector<uint8_t> canvas_;
  std::optional<Block> block_;
  std::optional<int64_t> retry_at_ms_;
  bool open_failure_told_ = false;
};

}  // namespace lumo
