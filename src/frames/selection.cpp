#include "frames/selection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumo {

namespace {

constexpr int kChangeTolerance = 14;
constexpr float kHeatDecay = 0.9f;
constexpr float kHeatRise = 0.1f;

// The rows of one cell row are first summed column by column into 16-bit lanes, row after
// row in memory order (a widening add the compiler turns into vector code; 256 rows at most
// per pass keep every lane below 65,536); each cell then adds up its span of columns once per
// cell row, so the per-cell work is a fraction of the frame's.
constexpr uint64_t kMaxRowsPerPass = 256;

typedef uint8_t U8x16 __attribute__((vector_size(16), aligned(1), may_alias));
typedef uint8_t U8x8 __attribute__((vector_size(8)));
typedef uint16_t U16x8 __attribute__((vector_size(16), aligned(2), may_alias));

void add_row(uint16_t* acc, const uint8_t* row, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const U8x16 v = *reinterpret_cast<const U8x16*>(row + i);
    const U8x8 lo = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
    const U8x8 hi = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    U16x8* a = reinterpret_cast<U16x8*>(acc + i);
    a[0] += __builtin_convertvector(lo, U16x8);
    a[1] += __builtin_convertvector(hi, U16x8);
  }
  for (; i < n; ++i) acc[i] = uint16_t(acc[i] + row[i]);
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
  const size_t row_bytes = size_t(width) * 4;
  // Reused between calls on the same thread, so a steady frame size allocates nothing.
  static thread_local std::vector<uint16_t> acc;
  acc.resize(row_bytes);
  std::array<uint32_t, kThumbColumns * 3> sums{};
  uint64_t y = 0;
  for (int cy = 0; cy < kThumbRows; ++cy) {
    // Rows y with y * 72 / height == cy.
    const uint64_t y_end = (uint64_t(cy + 1) * height + kThumbRows - 1) / kThumbRows;
    const uint64_t rows_in_cell = y_end - y;
    while (y < y_end) {
      const uint64_t rows = std::min(y_end - y, kMaxRowsPerPass);
      std::fill(acc.begin(), acc.end(), 0);
      for (uint64_t r = 0; r < rows; ++r) add_row(acc.data(), bgra + (y + r) * row_bytes, row_bytes);
      for (int cx = 0; cx < kThumbColumns; ++cx)
        for (uint64_t x = col_start[cx]; x < col_start[cx + 1]; ++x)
          for (int c = 0; c < 3; ++c) sums[cx * 3 + c] += acc[x * 4 + c];
      y += rows;
    }
    for (int cx = 0; cx < kThumbColumns; ++cx) {
      const uint64_t count = (col_start[cx + 1] - col_start[cx]) * rows_in_cell;
      const uint64_t div = count == 0 ? 1 : count;
      uint8_t* cell = out.data() + (size_t(cy) * kThumbColumns + cx) * 3;
      for (int c = 0; c < 3; ++c) cell[c] = static_cast<uint8_t>(sums[cx * 3 + c] / div);
    }
    sums.fill(0);
  }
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
