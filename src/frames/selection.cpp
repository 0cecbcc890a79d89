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

// One pass over the frame in memory order. For each cell row, its rows are summed column by
// column into 16-bit lanes, a few rows at a time so the running sums are loaded and stored
// once per group of rows (256 rows at most per pass keep every lane below 65,536); each cell
// then adds up its span of columns as whole pixels in 32-bit lanes, and the means come from a
// multiplication by a reciprocal, exact for 32-bit sums, instead of a division per channel.
//
// The same kernel is compiled twice: for the baseline instruction set and, where the build
// allows it, for AVX2, chosen at run time. Both give the same bytes.
constexpr uint64_t kMaxRowsPerPass = 256;
constexpr int kRowsPerGroup = 4;

// n / d for any 32-bit n without a division (Lemire, Kaser and Kurz, "Faster remainder by
// direct computation", 2019): with c = ceil(2^64 / d), n / d = (c * n) >> 64 for 1 < d < 2^32.
__extension__ typedef unsigned __int128 Product;

struct Reciprocal {
  enum Kind : uint32_t { kFormula, kOne, kAboveAnySum };
  uint64_t c = 0;
  Kind kind = kOne;
  static Reciprocal of(uint64_t d) {
    if (d <= 1) return {0, kOne};
    if (d > 0xFFFFFFFFu) return {0, kAboveAnySum};
    return {~uint64_t(0) / d + 1, kFormula};
  }
  uint32_t divide(uint32_t n) const {
    if (kind == kOne) return n;
    if (kind == kAboveAnySum) return 0;
    return uint32_t((Product(c) * n) >> 64);
  }
};

// Where the columns and rows of the cells fall for one frame size.
struct CellLayout {
  std::array<uint64_t, kThumbColumns + 1> col_start{};
  std::array<uint64_t, kThumbRows + 1> row_start{};
  // A cell spans floor or ceil of width / 128 columns and of height / 72 rows: four counts.
  uint64_t min_cols = 0, min_rows = 0;
  std::array<Reciprocal, 4> by_count{};

  CellLayout(uint64_t width, uint64_t height) {
    // First x with x * 128 / width >= cx; first y with y * 72 / height >= cy.
    for (int cx = 0; cx <= kThumbColumns; ++cx) col_start[cx] = (uint64_t(cx) * width + kThumbColumns - 1) / kThumbColumns;
    for (int cy = 0; cy <= kThumbRows; ++cy) row_start[cy] = (uint64_t(cy) * height + kThumbRows - 1) / kThumbRows;
    min_cols = width / kThumbColumns;
    min_rows = height / kThumbRows;
    // A cell without pixels divides by 1: its sums are 0.
    for (uint64_t dc = 0; dc < 2; ++dc)
      for (uint64_t dr = 0; dr < 2; ++dr) by_count[dc * 2 + dr] = Reciprocal::of((min_cols + dc) * (min_rows + dr));
  }
  const Reciprocal& mean_of(int cx, uint64_t rows) const {
    return by_count[(col_start[cx + 1] - col_start[cx] - min_cols) * 2 + (rows - min_rows)];
  }
};

template <int kBytes>
struct Lanes {
  typedef uint8_t Bytes __attribute__((vector_size(kBytes), aligned(1), may_alias));
  typedef uint16_t Sums __attribute__((vector_size(kBytes * 2)));
  typedef uint16_t SumsInMemory __attribute__((vector_size(kBytes * 2), aligned(2), may_alias));
};
typedef uint16_t TwoPixelSums __attribute__((vector_size(16), aligned(2), may_alias));
typedef uint16_t PixelSums __attribute__((vector_size(8), aligned(2), may_alias));
typedef uint32_t TwoPixelTotals __attribute__((vector_size(32)));
typedef uint32_t PixelTotals __attribute__((vector_size(16)));

// acc[i] = (first ? 0 : acc[i]) + the sum of rows[0..kRows)[i].
template <int kBytes, int kRows>
inline __attribute__((always_inline)) void add_rows(uint16_t* acc, const uint8_t* const* rows, size_t n, bool first) {
  using L = Lanes<kBytes>;
  size_t i = 0;
  for (; i + kBytes <= n; i += kBytes) {
    typename L::Sums sum = __builtin_convertvector(*reinterpret_cast<const typename L::Bytes*>(rows[0] + i), typename L::Sums);
    for (int r = 1; r < kRows; ++r)
      sum += __builtin_convertvector(*reinterpret_cast<const typename L::Bytes*>(rows[r] + i), typename L::Sums);
    auto* a = reinterpret_cast<typename L::SumsInMemory*>(acc + i);
    *a = first ? sum : *a + sum;
  }
  for (; i < n; ++i) {
    uint16_t sum = 0;
    for (int r = 0; r < kRows; ++r) sum = uint16_t(sum + rows[r][i]);
    acc[i] = first ? sum : uint16_t(acc[i] + sum);
  }
}

template <int kBytes>
inline __attribute__((always_inline)) void thumbnail_kernel(const uint8_t* bgra, uint64_t width, uint64_t height,
                                                            Thumbnail& out) {
  if (width == 0 || height == 0) {
    out.fill(0);
    return;
  }
  const CellLayout layout(width, height);
  const size_t row_bytes = size_t(width) * 4;
  // Reused between calls on the same thread, so a steady frame size allocates nothing.
  static thread_local std::vector<uint16_t> acc;
  if (acc.size() < row_bytes) acc.resize(row_bytes);
  // Per cell: the blue, green, red and alpha sums of its pixels (alpha is ignored).
  std::array<PixelTotals, kThumbColumns> sums;
  for (int cy = 0; cy < kThumbRows; ++cy) {
    const uint64_t y_begin = layout.row_start[cy], y_end = layout.row_start[cy + 1];
    sums.fill(PixelTotals{0, 0, 0, 0});
    for (uint64_t y = y_begin; y < y_end;) {
      const uint64_t pass_end = std::min(y_end, y + kMaxRowsPerPass);
      for (bool first = true; y < pass_end; first = false) {
        const uint8_t* rows[kRowsPerGroup];
        const int n = int(std::min<uint64_t>(pass_end - y, kRowsPerGroup));
        for (int r = 0; r < n; ++r) rows[r] = bgra + (y + uint64_t(r)) * row_bytes;
        if (n == 4) add_rows<kBytes, 4>(acc.data(), rows, row_bytes, first);
        else if (n == 3) add_rows<kBytes, 3>(acc.data(), rows, row_bytes, first);
        else if (n == 2) add_rows<kBytes, 2>(acc.data(), rows, row_bytes, first);
        else add_rows<kBytes, 1>(acc.data(), rows, row_bytes, first);
        y += uint64_t(n);
      }
      for (int cx = 0; cx < kThumbColumns; ++cx) {
        const uint16_t* p = acc.data() + layout.col_start[cx] * 4;
        const uint16_t* end = acc.data() + layout.col_start[cx + 1] * 4;
        TwoPixelTotals two{};
        for (; p + 8 <= end; p += 8) two += __builtin_convertvector(*reinterpret_cast<const TwoPixelSums*>(p), TwoPixelTotals);
        PixelTotals one = __builtin_shufflevector(two, two, 0, 1, 2, 3) + __builtin_shufflevector(two, two, 4, 5, 6, 7);
        if (p < end) one += __builtin_convertvector(*reinterpret_cast<const PixelSums*>(p), PixelTotals);
        sums[cx] += one;
      }
    }
    const uint64_t rows_in_cell = y_end - y_begin;
    uint8_t* cell = out.data() + size_t(cy) * kThumbColumns * 3;
    for (int cx = 0; cx < kThumbColumns; ++cx, cell += 3) {
      const Reciprocal& mean = layout.mean_of(cx, rows_in_cell);
      for (int c = 0; c < 3; ++c) cell[c] = static_cast<uint8_t>(mean.divide(sums[cx][c]));
    }
  }
}

void thumbnail_baseline(const uint8_t* bgra, uint64_t width, uint64_t height, Thumbnail& out) {
  thumbnail_kernel<16>(bgra, width, height, out);
}

#if LUMO_THUMBNAIL_AVX2
__attribute__((target("avx2"))) void thumbnail_avx2(const uint8_t* bgra, uint64_t width, uint64_t height,
                                                    Thumbnail& out) {
  thumbnail_kernel<32>(bgra, width, height, out);
}
#endif

}  // namespace

bool thumbnail_kernel_available(ThumbnailKernel kernel) {
  switch (kernel) {
    case ThumbnailKernel::kBaseline:
      return true;
    case ThumbnailKernel::kAvx2:
#if LUMO_THUMBNAIL_AVX2
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

void make_thumbnail_with(ThumbnailKernel kernel, const uint8_t* bgra, uint64_t width, uint64_t height, Thumbnail& out) {
#if LUMO_THUMBNAIL_AVX2
  if (kernel == ThumbnailKernel::kAvx2) return thumbnail_avx2(bgra, width, height, out);
#endif
  (void)kernel;
  thumbnail_baseline(bgra, width, height, out);
}

void make_thumbnail(const uint8_t* bgra, uint64_t width, uint64_t height, Thumbnail& out) {
  static const ThumbnailKernel best =
      thumbnail_kernel_available(ThumbnailKernel::kAvx2) ? ThumbnailKernel::kAvx2 : ThumbnailKernel::kBaseline;
  make_thumbnail_with(best, bgra, width, height, out);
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
