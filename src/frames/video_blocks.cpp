/*
 * Letterboxes captured window frames onto a fixed canvas and feeds it to a video encoder in
 * fixed-length blocks. step closes a block once its length has elapsed, opens the next one unless
 * a given plan does not allow video or a retry is pending, redraws the canvas from the shared
 * frame slot under its lock, then sends frames to catch up with the 200 ms grid. close finishes
 * the encoder and either commits the part file with a JSON side file or discards it.
 */
#include "frames/video_blocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/content_types.h"
#include "core/json.h"
#include "core/paths.h"
#include "spool/entry.h"
#include "spool/layout.h"

namespace lumo {

void draw_canvas(const uint8_t* px, uint64_t W, uint64_t H, uint8_t* canvas) {
  std::memset(canvas, 0, kCanvasBytes);
  if (W == 0 || H == 0) return;
  // The smallest of the two fits and 1, so frames are only shrunk: 1920x1080 gives s = 0.667 and a
  // full 1280x720 picture, while 800x600 keeps s = 1 and is centred at offset (240, 60).
  const double s = std::min({double(kCanvasWidth) / double(W), double(kCanvasHeight) / double(H), 1.0});
  // The max keeps a very thin window at least one pixel wide or tall.
  const uint64_t dw = std::max<uint64_t>(uint64_t(double(W) * s), 1);
  const uint64_t dh = std::max<uint64_t>(uint64_t(double(H) * s), 1);
  const uint64_t ox = (kCanvasWidth - std::min<uint64_t>(dw, kCanvasWidth)) / 2;
  const uint64_t oy = (kCanvasHeight - std::min<uint64_t>(dh, kCanvasHeight)) / 2;
  const size_t src_row = size_t(W) * 4;
  // Source columns of each target column are the same on every row: work them out once.
  static thread_local std::vector<std::pair<uint32_t, uint32_t>> cols;
  cols.resize(dw);
  for (uint64_t c = 0; c < dw; ++c) {
    // Target column c covers source columns [x0, x1), always at least one, and samples its first
    // and middle column: at width 3840 column 0 spans 0..2 and samples 0 and 1.
    const uint64_t x0 = c * W / dw;
    const uint64_t x1 = std::min(std::max((c + 1) * W / dw, x0 + 1), W);
    const uint64_t xm = (x0 + x1 - 1) / 2;
    cols[c] = {uint32_t(std::min(x0, W - 1)), uint32_t(std::min(xm, W - 1))};
  }
  for (uint64_t r = 0; r < dh && oy + r < kCanvasHeight; ++r) {
    const uint64_t y0 = r * H / dh;
    const uint64_t y1 = std::min(std::max((r + 1) * H / dh, y0 + 1), H);
    const uint64_t ym = std::min((y0 + y1 - 1) / 2, H - 1);
    const uint8_t* row0 = px + std::min(y0, H - 1) * src_row;
    const uint8_t* rowm = px + ym * src_row;
    // The canvas is bottom-up, so picture row oy + r lands on canvas row 719 - (oy + r).
    uint8_t* out = canvas + (size_t(kCanvasHeight - 1 - (oy + r)) * kCanvasWidth + ox) * 4;
    for (uint64_t c = 0; c < dw && ox + c < kCanvasWidth; ++c, out += 4) {
      const size_t a = size_t(cols[c].first) * 4, m = size_t(cols[c].second) * 4;
      for (int k = 0; k < 3; ++k)
        out[k] = uint8_t((unsigned(row0[a + k]) + row0[m + k] + rowm[a + k] + rowm[m + k]) / 4);
      out[3] = 255;
    }
  }
}

VideoBlocks::VideoBlocks(VideoOutput output, platform::VideoEncoderFactory encoder, Console& console)
    : output_(std::move(output)), factory_(std::move(encoder)), console_(console) {}

VideoBlocks::~VideoBlocks() = default;

Result<VideoBlocks::Block> VideoBlocks::open(int64_t now_ms) {
  std::error_code ec;
  std::filesystem::create_directories(output_.folder, ec);
  if (ec) return make_error("{}: {}", path_utf8(output_.folder), ec.message());
  Block b;
  // Taken before the encoder exists: a block that fails to open still uses up its number.
  b.n = output_.block_counter->fetch_add(1) + 1;
  b.part.emplace(output_.folder, spool::block_stem(b.n), std::string(spool::kVideoExtension));
  if (!factory_) return Error("codificador de vídeo: indisponível");
  auto enc = factory_(platform::VideoSettings{}, b.part->path());
  if (!enc.ok()) return std::move(enc).error().context("codificador de vídeo");
  b.encoder = std::move(*enc);
  b.start_ms = now_ms;
  return b;
}

void VideoBlocks::step(int64_t now_ms, bool in_meeting, platform::FrameSlot& slot) {
  // Closing at now_ms makes the block's recorded duration the time actually elapsed.
  if (block_ && now_ms - block_->start_ms >= kVideoBlockMs) close(now_ms);
  if (!block_) {
    // With a plan, both unknown and refused open nothing; without a plan a block is always tried.
    if (output_.plan && output_.plan->load() != VideoPlan::kAllowed) return;
    if (retry_at_ms_ && now_ms < *retry_at_ms_) return;
    auto b = open(now_ms);
    if (!b.ok()) {
      if (!open_failure_told_) {
        console_.err(fmt::format("\nvídeo: {:#}; seguindo só com capturas\n", b.error()));
        open_failure_told_ = true;
      }
      retry_at_ms_ = now_ms + kVideoBlockMs;
      return;
    }
    retry_at_ms_.reset();
    block_ = std::move(*b);
    // Made with the first block: a run whose plan never allows video never needs it.
    if (canvas_.empty()) canvas_.assign(kCanvasBytes, 0);
  }
  {
    std::lock_guard lock(slot.mu);
    // The size check keeps a slot whose pixels do not yet match its width and height from being
    // read; such a slot draws black.
    const bool have = slot.arrived > 0 && slot.pixels.size() >= size_t(slot.width) * slot.height * 4;
    if (have && in_meeting) {
      draw_canvas(slot.pixels.data(), slot.width, slot.height, canvas_.data());
    } else {
      std::memset(canvas_.data(), 0, canvas_.size());
    }
  }
  Block& b = *block_;
  // Catches up on the grid: 650 ms into a block, frames 0 to 3 are due, stamped at start, +200,
  // +400 and +600 ms in 100 ns ticks, each a copy of the current canvas.
  while (b.sent <= (now_ms - b.start_ms) / kVideoFrameMs) {
    const int64_t ticks = (b.start_ms + b.sent * kVideoFrameMs) * 10'000;
    auto sent = b.encoder->send_frame(canvas_.data(), ticks);
    if (!sent.ok()) {
      console_.err(fmt::format("\nvídeo: quadro recusado ({:#})\n", sent.error()));
      // sent is not advanced, so the refused frame is tried again on the next step.
      break;
    }
    ++b.sent;
  }
}

void VideoBlocks::close(int64_t end_ms) {
  if (!block_) return;
  // The block is taken out first, so whatever finish returns, the next step starts a new one.
  Block b = std::move(*block_);
  block_.reset();
  auto finished = b.encoder->finish();
  b.encoder.reset();
  if (!finished.ok()) {
    console_.err(fmt::format("\nvídeo: bloco {} não fechou ({:#})\n", b.n, finished.error()));
    b.part->discard();
    return;
  }
  const Json side = {{"content_type", std::string(kMp4ContentType)},
                     {"duration_ms", std::max<int64_t>(end_ms - b.start_ms, 0)},
                     {"start_ms", b.start_ms}};
  // A block whose side file cannot be written (a full disk) stays a part, which is never
  // uploaded.
  if (auto committed = b.part->commit(json_compact(side)); !committed) {
    console_.err(fmt::format("\nvídeo: bloco {} não fechou ({:#})\n", b.n, committed.error()));
    return;
  }
  // Only blocks whose part file was committed are counted.
  if (output_.written) output_.written->fetch_add(1);
}

}  // namespace lumo
