#include <cstring>

#include "platform/window_capture.h"

namespace lumo::platform {

void FrameSlot::store(const uint8_t* rows, uint64_t width_px, uint64_t height_px, size_t row_pitch) {
  const size_t row_bytes = static_cast<size_t>(width_px) * 4;
  const size_t total = row_bytes * static_cast<size_t>(height_px);
  std::lock_guard lock(mu);
  // resize() keeps the allocation when the size is unchanged, so a steady capture never
  // allocates.
  pixels.resize(total);
  if (row_pitch == row_bytes) {
    if (total != 0) std::memcpy(pixels.data(), rows, total);
  } else {
    for (uint64_t y = 0; y < height_px; ++y) std::memcpy(pixels.data() + y * row_bytes, rows + y * row_pitch, row_bytes);
  }
  width = width_px;
  height = height_px;
  ++arrived;
}

}  // namespace lumo::platform
