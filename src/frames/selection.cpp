#include "frames/selection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lumo {

namespace {

constexpr int kChangeTolerance = 14;
constexpr float kHeatDecay = 0.9f;
constexpr float kHeatRise = 0.1f;

// Two pixels at a time in 16-bit lanes: (B0 R0 B1 R1) and (G0 A0 G1 A1). 255 pixel pairs at
// most per run keep every lane below 65,536.
constexpr uint64_t kLaneMask = 0x00FF00FF00FF00FFull;
constexpr size_t kMaxPairsPerRun = 255;

inline void add_span(const uint8_t* p, size_t pixels, uint32_t& b, uint32_t& g, uint32_t& r) {
  while (pixels >= 2) {
    const size_t pairs = std::min(pixels / 2, kMaxPairsPerRun);
    uint64_t br = 0, ga = 0;
    for (size_t i = 0; i < pairs; ++i) {
      uint64_t v;
      std::memcpy(&v, p + i * 8, 8);
      br += v & kLaneMask;
      ga += (v >> 8) & kLaneMask;
    }
    b += uint32_t(br & 0xFFFF) + uint32_t((br >> 32) & 0xFFFF);
    r += uint32_t((br >> 16) & 0xFFFF) + uint32_t((br >> 48) & 0xFFFF);
    g += uint32_t(ga & 0xFFFF) + uint32_t((ga >> 32) & 0xFFFF);
    p += pairs * 8;
    pixels -= pairs * 2;
  }
  if (pixels == 1) {
    b += p[0];
    g += p[1];
    r += p[2];
  }
}

}  // namespace

void make_thumbnail(const uint8_t* bgra, uint64_t width, uint64_t height, Thumbnail& out) {
  out.fill(0);
  if (width == 0 || height == 0) return;
  // The columns of each cell form one contiguous span, as the mapping only grows with x.
  std::array<uint64_t, kThumbColumns + 1> col_start{};
  for (int cx = 0; cx <= kThumbColumns; ++cx) {
    // First x with x * 128 / width >= cx.
    col_start[cx] = (uint64_t(cx) * width + kThumbColumns - 1) / kThumbColumns;
  }
  std::array<uint32_t, kThumbColumns * 3> sums{};
  const size_t row_bytes = size_t(width) * 4;
  int current_row = 0;
  uint64_t rows_in_cell = 0;
  auto flush = [&](int cy) {
    for (int cx = 0; cx < kThumbColumns; ++cx) {
      const uint64_t count = (col_start[cx + 1] - col_start[cx]) * rows_in_cell;
      const uint64_t div = count == 0 ? 1 : count;
      uint8_t* cell = out.data() + (size_t(cy) * kThumbColumns + cx) * 3;
      for (int c = 0; c < 3; ++c) cell[c] = static_cast<uint8_t>(sums[cx * 3 + c] / div);
    }
    sums.fill(0);
    rows_in_cell = 0;
  };
  for (uint64_t y = 0; y < height; ++y) {
    const int cy = static_cast<int>(y * kThumbRows / height);
    if (cy != current_row) {
      flush(current_row);
      current_row = cy;
    }
    const uint8_t* row = bgra + y * row_bytes;
    for (int cx = 0; cx < kThumbColumns; ++cx) {
      const uint64_t x0 = col_start[cx], x1 = col_start[cx + 1];
      if (x1 > x0) add_span(row + x0 * 4, size_t(x1 - x0), sums[cx * 3], sums[cx * 3 + 1], sums[cx * 3 + 2]);
    }
    ++rows_in_cell;
  }
  flush(current_row);
}

bool cells_differ(const Thumbnail& a, const Thumbnail& b, int cell) {
  const size_t i = size_t(cell) * 3;
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(a[i + c]) - int(b[i + c])) > kChangeTolerance) return true;
  return false;
}

void volatile_mask(const HeatMap& heat, VolatileMask& out) {
  out.fill(false);
  for (int cell = 0; cell < kThumbCells; ++cell) {
    if (heat[cell] < kVolatileHeat) continue;
    const int cx = cell % kThumbColumns, cy = cell / kThumbColumns;
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, kThumbRows - 1); ++y)
      for (int x = std::max(cx - 3, 0); x <= std::min(cx + 3, kThumbColumns - 1); ++x)
        out[size_t(y) * kThumbColumns + x] = true;
  }
}

SampleVerdict FrameSelector::observe(const Thumbnail& t) {
  SampleVerdict v;
  if (previous_) {
    for (int cell = 0; cell < kThumbCells; ++cell)
      heat_[cell] = heat_[cell] * kHeatDecay + (cells_differ(t, *previous_, cell) ? kHeatRise : 0.0f);
  }
  volatile_mask(heat_, mask_);
  for (float h : heat_) v.volatile_cells += h >= kVolatileHeat ? 1 : 0;
  if (previous_) {
    int moved = 0;
    for (int cell = 0; cell < kThumbCells; ++cell)
      if (!mask_[cell] && cells_differ(t, *previous_, cell)) ++moved;
    v.stable = double(moved) / kThumbCells < kStableShare;
  }
  if (last_saved_) {
    int changed = 0;
    for (int cell = 0; cell < kThumbCells; ++cell)
      if (!mask_[cell] && cells_differ(t, *last_saved_, cell)) ++changed;
    v.novelty = double(changed) / kThumbCells;
  }
  v.save = v.stable && v.novelty > threshold_;
  previous_ = t;
  return v;
}

}  // namespace lumo
