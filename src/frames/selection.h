#pragma once
// Frame selection: every sample of the window is reduced to a 128 x 72 colour thumbnail; a
// heat map learns which cells keep changing (video tiles, clocks), and a sample is worth
// saving when, outside those volatile cells, it agrees with the previous sample (the window
// has settled) and differs enough from the last saved one.

#include <array>
#include <cstdint>
#include <optional>

namespace lumo {

inline constexpr int kThumbColumns = 128;
inline constexpr int kThumbRows = 72;
inline constexpr int kThumbCells = kThumbColumns * kThumbRows;  // 9216
inline constexpr double kStableShare = 0.02;
inline constexpr float kVolatileHeat = 0.3f;

// Row-major cells of three bytes in the frame's order (blue, green, red).
using Thumbnail = std::array<uint8_t, kThumbCells * 3>;
using HeatMap = std::array<float, kThumbCells>;
using VolatileMask = std::array<bool, kThumbCells>;

// Pixel (x, y) of a width x height BGRA frame (rows of width * 4 bytes) belongs to cell
// (x * 128 / width, y * 72 / height); each cell is the truncated mean of its pixels, 0 for a
// cell without pixels. Allocates nothing.
void make_thumbnail(const uint8_t* bgra, uint64_t width, uint64_t height, Thumbnail& out);

// The same thumbnail from one given kernel, for tests and benchmarks; make_thumbnail uses the
// fastest one the processor has. Every available kernel gives the same bytes.
enum class ThumbnailKernel {
  kBaseline = 1,  // the build's baseline instruction set (SSE2 on x86-64)
  kAvx2,          // 256-bit lanes: x86-64 builds that allow it, on processors that have it
};
bool thumbnail_kernel_available(ThumbnailKernel kernel);
void make_thumbnail_with(ThumbnailKernel kernel, const uint8_t* bgra, uint64_t width, uint64_t height, Thumbnail& out);

// Two thumbnails differ at a cell when any channel differs by more than 14.
bool cells_differ(const Thumbnail& a, const Thumbnail& b, int cell);

// Every cell whose heat is at least 0.3 flags the cells up to three columns to either side and
// one row above and below (clipped at the edges).
void volatile_mask(const HeatMap& heat, VolatileMask& out);

struct SampleVerdict {
  bool stable = false;
  double novelty = 1.0;    // share of unflagged cells that differ from the last saved sample
  int volatile_cells = 0;  // cells whose heat is at least 0.3
  bool save = false;       // stable and novelty above the threshold
};

// The learning state of one run of the frame loop.
class FrameSelector {
 public:
  explicit FrameSelector(double novelty_threshold) : threshold_(novelty_threshold) {}

  // Judges one sample and makes it the previous one.
  SampleVerdict observe(const Thumbnail& t);
  // The sample was written: later novelty is measured against it.
  void mark_saved(const Thumbnail& t) { last_saved_ = t; }
  // Outside a meeting the previous sample no longer counts (the heat map stays).
  void forget_previous() { previous_.reset(); }

  const HeatMap& heat() const { return heat_; }

 private:
  double threshold_;
  HeatMap heat_{};
  VolatileMask mask_{};
  std::optional<Thumbnail> previous_;
  std::optional<Thumbnail> last_saved_;
};

}  // namespace lumo
