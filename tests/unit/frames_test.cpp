// Frame selection, JPEG frames, video canvas and blocks, window choice and the frame loop,
// over synthetic frames, a hand-fed capture and a clock that never waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "core/json.h"
#include "frames/frame_loop.h"
#include "frames/jpeg.h"
#include "frames/selection.h"
#include "frames/video_blocks.h"
#include "frames/window_choice.h"
#include "support/capturing_console.h"
#include "support/fake_desktop.h"
#include "support/frame_fakes.h"
#include "support/fake_clock.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindowCapture;
using testing::RecordedVideo;
using testing::FakeClock;

// Builds a w by h frame in BGRA order, four bytes per pixel, with every pixel set to the given
// colour and alpha 255.
std::vector<uint8_t> solid(uint64_t w, uint64_t h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> px(w * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return px;
}

// A thumbnail whose cells all hold `v`, with the listed cells set to `changed`.
Thumbnail thumb(uint8_t v, const std::vector<int>& cells = {}, uint8_t changed = 200) {
  Thumbnail t;
  t.fill(v);
  // Each cell holds three channel bytes, so cell c occupies bytes 3c to 3c+2. The loop sets all
  // three.
  for (int c : cells)
    for (int k = 0; k < 3; ++k) t[size_t(c) * 3 + k] = changed;
  return t;
}

// Returns the indices of a w by h block of cells whose top-left is at column x0, row y0, row by
// row, using kThumbColumns as the stride.
std::vector<int> rect_cells(int x0, int y0, int w, int h) {
  std::vector<int> out;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) out.push_back(y * kThumbColumns + x);
  return out;
}

// Each test gets its own fresh folder under a frames- prefix.
fs::path temp_dir(const std::string& name) { return testing::fresh_test_dir("frames-" + name); }

// ---- thumbnail ----

// Straight from the definition: sums per cell, then truncating division.
Thumbnail thumbnail_by_definition(const std::vector<uint8_t>& px, uint64_t w, uint64_t h) {
  std::vector<uint64_t> sum(kThumbCells * 3), count(kThumbCells);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) {
      // Pixel row y maps to cell row y*72/h and column x maps to x*128/w, giving a 128 by 72 grid.
      // For 1920x1080, pixel (15,15) gives 15*72/1080 = 1 and 15*128/1920 = 1, so each cell there
      // covers 15 by 15 pixels.
      const size_t cell = (y * 72 / h) * 128 + x * 128 / w;
      ++count[cell];
      for (int k = 0; k < 3; ++k) sum[cell * 3 + k] += px[(y * w + x) * 4 + k];
    }
  Thumbnail t;
  for (int cell = 0; cell < kThumbCells; ++cell)
    for (int k = 0; k < 3; ++k) t[cell * 3 + k] = uint8_t(sum[cell * 3 + k] / std::max<uint64_t>(count[cell], 1));
  return t;
}

TEST(Thumbnail, CellMeansFollowTheIntegerMapping) {
  struct Case {
    uint64_t w, h;
  };
  // The sizes cover an exact multiple of the grid, uneven divisions, one pixel above the grid in
  // each dimension, a frame below the grid in both dimensions, and a single pixel.
  for (Case c : {Case{1920, 1080}, Case{1000, 800}, Case{129, 73}, Case{100, 50}, Case{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    std::vector<uint8_t> px(c.w * c.h * 4);
    for (uint64_t y = 0; y < c.h; ++y)
      for (uint64_t x = 0; x < c.w; ++x) {
        uint8_t* p = &px[(y * c.w + x) * 4];
        // The channels vary with x and y in different ways, so a misplaced pixel or swapped
        // channel changes some cell's mean.
        p[0] = uint8_t(x * 7 + y);
        p[1] = uint8_t(x ^ y);
        p[2] = uint8_t(y * 3);
        p[3] = 255;
      }
    Thumbnail t;
    make_thumbnail(px.data(), c.w, c.h, t);
    EXPECT_EQ(t, thumbnail_by_definition(px, c.w, c.h));
  }
  Thumbnail t;
  t.fill(9);
  // A null frame of size zero sets every byte to 0, overwriting the 9s left in t.
  make_thumbnail(nullptr, 0, 0, t);
  EXPECT_EQ(t, thumb(0));
}

// Every kernel this processor can run gives the bytes of the definition, on sizes whose cells
// hold uneven numbers of pixels, rows whose length is no multiple of the vector width, and
// frames narrower or lower than the grid (cells without pixels).
TEST(Thumbnail, EveryKernelMatchesTheDefinitionOnOddSizes) {
  struct Case {
    uint64_t w, h;
  };
  uint32_t seed = 2024;
  for (Case c : {Case{1, 1}, Case{7, 3}, Case{1921, 1081}, Case{1920, 1080}, Case{127, 71}, Case{131, 77},
                 Case{3840, 2160}, Case{640, 37}}) {
    std::vector<uint8_t> px(c.w * c.h * 4);
    for (auto& b : px) {
      // A fixed-seed linear congruential step gives repeatable noise. Only the top byte of each
      // state is used.
      seed = seed * 1664525 + 1013904223;
      b = uint8_t(seed >> 24);
    }
    const Thumbnail want = thumbnail_by_definition(px, c.w, c.h);
    for (ThumbnailKernel kernel : {ThumbnailKernel::kBaseline, ThumbnailKernel::kAvx2}) {
      // Kernels this CPU cannot run are skipped, so on a machine without AVX2 only the baseline
      // kernel is compared.
      if (!thumbnail_kernel_available(kernel)) continue;
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " kernel " << int(kernel));
      Thumbnail got;
      // Prefilling with 7 shows that every byte is written, including the bytes of cells with no
      // pixels.
      got.fill(7);
      make_thumbnail_with(kernel, px.data(), c.w, c.h, got);
      EXPECT_EQ(got, want);
    }
  }
}

// ---- selection ----

TEST(FrameSelection, StillWindowSavesExactlyOnceAtTheSecondSample) {
  // The first sample has nothing earlier to compare against, so it is not stable. The second
  // sample matches it and is saved. After mark_saved an identical thumbnail is not novel, so no
  // later sample saves.
  FrameSelector s(0.0015);
  std::vector<bool> saves;
  for (int i = 0; i < 6; ++i) {
    const auto v = s.observe(thumb(50));
    saves.push_back(v.save);
    if (v.save) s.mark_saved(thumb(50));
  }
  EXPECT_EQ(saves, (std::vector<bool>{false, true, false, false, false, false}));
}

TEST(FrameSelection, TileChangingEverySampleBecomesVolatileAfterFourChanges) {
  // A 20 x 12 tile (240 cells, over 2% of the window) changes at every sample.
  const auto tile = rect_cells(100, 5, 20, 12);
  FrameSelector s(0.0015);
  std::vector<SampleVerdict> v;
  // The value alternates 100, 200, 100 and so on, so the tile differs from the previous sample at
  // every sample after the first.
  for (int i = 0; i < 6; ++i) v.push_back(s.observe(thumb(50, tile, i % 2 ? 200 : 100)));
  // The heat after three changes (0.271) leaves the tile unmarked and the heat after four (0.344)
  // marks it. Together with the corner at 0.3 in the mask test, this places the volatility
  // threshold between 0.271 and 0.3.
  EXPECT_FALSE(v[3].stable) << "three changes give heat 0.271";
  EXPECT_EQ(v[3].volatile_cells, 0);
  // Once all 240 tile cells count as volatile, their flipping no longer makes the window unstable,
  // so this sample can be saved.
  EXPECT_TRUE(v[4].stable) << "four changes give heat 0.344";
  EXPECT_EQ(v[4].volatile_cells, 240);
  EXPECT_TRUE(v[4].save);
  s.mark_saved(thumb(50, tile, 100));
  // A slide change elsewhere (300 cells) waits for the window to settle, then is saved.
  const auto slide = rect_cells(0, 40, 60, 5);
  auto with_slide = [&](uint8_t tile_value) {
    Thumbnail t = thumb(50, tile, tile_value);
    for (int c : slide)
      for (int k = 0; k < 3; ++k) t[size_t(c) * 3 + k] = 10;
    return t;
  };
  // The slide cells have just changed, so the window is not stable yet, even though the tile's own
  // change is ignored.
  const auto moving = s.observe(with_slide(200));
  EXPECT_FALSE(moving.stable);
  // The slide now matches the previous sample and only the volatile tile has moved, so the window
  // is stable and the change is saved.
  const auto settled = s.observe(with_slide(100));
  EXPECT_TRUE(settled.stable);
  EXPECT_TRUE(settled.save);
  // Novelty is the share of grid cells that differ from the last saved thumbnail. The tile holds
  // 100 in both thumbnails, so only the 300 slide cells count.
  EXPECT_NEAR(settled.novelty, 300.0 / 9216, 1e-12);
}

TEST(FrameSelection, FourteenChangedCellsAreNovelThirteenAreNot) {
  struct Case {
    int cells;
    bool saved;
  };
  // 0.0015 × 9216 = 13.824, so 13 changed cells (≈0.00141) stay under the threshold and 14
  // (≈0.00152) exceed it.
  for (Case c : {Case{13, false}, Case{14, true}}) {
    FrameSelector s(0.0015);
    s.observe(thumb(50));
    s.mark_saved(thumb(50));
    std::vector<int> cells;
    // Spacing the cells 500 apart, roughly four rows, keeps any changed cell from neighbouring
    // another.
    for (int i = 0; i < c.cells; ++i) cells.push_back(i * 500);  // apart: no volatility
    // The first changed sample differs from the one before it. Repeating it makes the window
    // stable, so the verdict that is read is the novelty one.
    s.observe(thumb(50, cells));
    const auto v = s.observe(thumb(50, cells));
    EXPECT_TRUE(v.stable);
    EXPECT_EQ(v.save, c.saved) << c.cells;
  }
}

TEST(FrameSelection, DifferenceOfFourteenPerChannelIsNoChange) {
  Thumbnail a = thumb(100), b = thumb(114), c = thumb(115);
  // A per-channel difference of 14 counts as unchanged and 15 as changed.
  EXPECT_FALSE(cells_differ(a, b, 0));
  EXPECT_TRUE(cells_differ(a, c, 0));
}

TEST(FrameSelection, AResizedWindowIsNeverStable) {
  auto pattern = [](uint64_t w, uint64_t h) {
    std::vector<uint8_t> px(w * h * 4);
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x) {
        // A checkerboard of 40-pixel squares in near-black and near-white, so cell means depend
        // strongly on how the frame is scaled into the grid.
        const bool on = ((x / 40) + (y / 40)) % 2;
        uint8_t* p = &px[(y * w + x) * 4];
        p[0] = p[1] = p[2] = on ? 230 : 20;
        p[3] = 255;
      }
    return px;
  };
  FrameSelector s(0.0015);
  Thumbnail t;
  const auto big = pattern(1280, 720), small = pattern(1000, 560);
  make_thumbnail(big.data(), 1280, 720, t);
  s.observe(t);
  make_thumbnail(small.data(), 1000, 560, t);
  // At another size the same pattern falls differently on the grid and changes many cells.
  EXPECT_FALSE(s.observe(t).stable);
  make_thumbnail(big.data(), 1280, 720, t);
  // Going back to the first size still differs from the small sample just before it, so this
  // sample is not stable either.
  EXPECT_FALSE(s.observe(t).stable);
}

TEST(FrameSelection, VolatileMaskWidensThreeColumnsAndOneRowClippedAtEdges) {
  HeatMap heat{};
  heat[0] = 0.3f;                     // corner
  heat[40 * kThumbColumns + 60] = 0.5f;
  VolatileMask m;
  volatile_mask(heat, m);
  int flagged = 0;
  for (bool f : m) flagged += f;
  // A hot cell marks columns ±3 and rows ±1 around it, a 7 by 3 block. The corner cell is clipped
  // to columns 0 to 3 and rows 0 to 1, a 4 by 2 block, so 8 + 21 = 29 cells are flagged.
  EXPECT_EQ(flagged, 4 * 2 + 7 * 3);
  // These four checks probe the edges of the two blocks: column 3 is in and column 4 is out on row
  // 1; row 39 reaches column 57, and row 38 is outside the lower cell's block.
  EXPECT_TRUE(m[1 * kThumbColumns + 3]);
  EXPECT_FALSE(m[1 * kThumbColumns + 4]);
  EXPECT_TRUE(m[39 * kThumbColumns + 57]);
  EXPECT_FALSE(m[38 * kThumbColumns + 60]);
}

// ---- JPEG ----

TEST(Jpeg, QualityEightyTwoFourTwoZeroFromBgra) {
  JpegEncoder enc;
  const auto px = solid(1920, 1080, 40, 90, 200);  // B, G, R
  // encode returns the JPEG bytes and their length as a pair.
  auto r = enc.encode(px.data(), 1920, 1080);
  ASSERT_TRUE(r.ok()) << r.error().message();
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = -1, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, r->first, r->second, &w, &h, &sub, &cs), 0);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  // The header must report the full size and 4:2:0 chroma subsampling.
  EXPECT_EQ(sub, TJSAMP_420);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  ASSERT_EQ(tjDecompress2(d, r->first, r->second, rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(d);
  // Decoding to RGB puts red first, so 200 in byte 0 shows that the BGRA input was read in the
  // right order. The tolerance of 3 allows for lossy rounding.
  EXPECT_NEAR(rgb[0], 200, 3);
  EXPECT_NEAR(rgb[1], 90, 3);
  EXPECT_NEAR(rgb[2], 40, 3);
  // Tiny and empty frames.
  EXPECT_TRUE(enc.encode(solid(1, 1, 0, 0, 0).data(), 1, 1).ok());
  // A null frame of size zero is refused with an error.
  EXPECT_FALSE(enc.encode(nullptr, 0, 0).ok());
}

// ---- canvas and video blocks ----

struct CanvasView {
  // Reads a 1280 by 720 BGRA canvas that is stored bottom row first.
  const std::vector<uint8_t>& c;
  // Picture coordinates (top row 0) into the bottom-up canvas.
  const uint8_t* at(int x, int y) const { return &c[(size_t(719 - y) * 1280 + x) * 4]; }
  // A letterbox pixel has all four bytes zero, alpha included, unlike an opaque dark picture
  // pixel.
  bool black(int x, int y) const {
    const uint8_t* p = at(x, y);
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
  }
};

// Frames are scaled down to fit 1280x720 with their aspect kept and are centred, never scaled up.
// 1000x800 scales by 0.9 to 900x720, leaving (1280−900)/2 = 190 columns on each side. 640x360
// keeps its size, with 320 columns and 180 rows around it.
TEST(VideoCanvas, LetterboxesWithoutEnlarging) {
  std::vector<uint8_t> canvas(kCanvasBytes);
  CanvasView v{canvas};
  // 1920 x 1080 fills exactly.
  auto full = solid(1920, 1080, 10, 20, 30);
  // Byte 0 of each pixel, blue, marks the picture's top row.
  for (int x = 0; x < 1920; ++x) full[x * 4] = 250;  // top row marked
  draw_canvas(full.data(), 1920, 1080, canvas.data());
  for (int y : {0, 1, 360, 719})
    for (int x : {0, 639, 1279}) EXPECT_FALSE(v.black(x, y)) << x << "," << y;
  EXPECT_EQ(v.at(0, 0)[0], 250);  // the picture's top row is the canvas's last row in memory
  EXPECT_EQ(v.at(0, 1)[0], 10);
  EXPECT_EQ(v.at(5, 700)[0], 10);
  // Picture pixels keep alpha 255.
  EXPECT_EQ(v.at(5, 700)[3], 255);
  // 1000 x 800 at 900 x 720, bars of 190 columns.
  draw_canvas(solid(1000, 800, 10, 20, 30).data(), 1000, 800, canvas.data());
  EXPECT_TRUE(v.black(189, 300));
  // Columns 190 through 1089 (190 + 900) hold the picture.
  EXPECT_FALSE(v.black(190, 300));
  EXPECT_FALSE(v.black(1089, 0));
  EXPECT_TRUE(v.black(1090, 719));
  // 640 x 360 in the middle, 320 columns and 180 rows around.
  draw_canvas(solid(640, 360, 10, 20, 30).data(), 640, 360, canvas.data());
  EXPECT_TRUE(v.black(319, 200));
  EXPECT_FALSE(v.black(320, 180));
  EXPECT_FALSE(v.black(959, 539));
  EXPECT_TRUE(v.black(960, 539));
  EXPECT_TRUE(v.black(500, 179));
  EXPECT_TRUE(v.black(500, 540));
  // Nothing to draw.
  draw_canvas(nullptr, 0, 0, canvas.data());
  // A null frame leaves the canvas all zero.
  EXPECT_TRUE(v.black(640, 360));
}

// Holds the state a VideoBlocks writes to: a recording encoder that keeps each block's timestamps
// and last canvas, the shared block-number counter and written counter, a console and a frame
// slot. Each blocks() call builds a new VideoBlocks over the same state, so a second one continues
// the numbering.
struct BlockFixture {
  fs::path dir;
  std::shared_ptr<RecordedVideo> rec = std::make_shared<RecordedVideo>();
  std::shared_ptr<std::atomic<uint32_t>> counter = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint32_t>> written = std::make_shared<std::atomic<uint32_t>>(0);
  testing::CapturingConsole console;
  platform::FrameSlot slot;

  explicit BlockFixture(const std::string& name) : dir(temp_dir(name)) {}
  VideoBlocks blocks() {
    return VideoBlocks(VideoOutput{dir / "video", counter, written, nullptr}, testing::recording_encoder(rec),
                       console);
  }
  std::string err_text() { return console.err_text(); }
};

TEST(VideoBlocks, CatchUpAfterAStallSendsFiveFramesTwoHundredMsApart) {
  BlockFixture f("catchup");
  auto b = f.blocks();
  // Pictures are due every 200 ms, and timestamps are in 100 ns units, so 200 ms is 2,000,000.
  b.step(0, true, f.slot);
  b.step(200, true, f.slot);
  // The stall from 200 to 1200 ms is made up with the five pictures due at 400, 600, 800, 1000 and
  // 1200 ms, for seven in all.
  b.step(1200, true, f.slot);
  ASSERT_EQ(f.rec->timestamps.size(), 1u);
  const std::vector<int64_t> want = {0, 2'000'000, 4'000'000, 6'000'000, 8'000'000, 10'000'000, 12'000'000};
  EXPECT_EQ(f.rec->timestamps[0], want);
  // No frame yet: black pictures keep the timing.
  EXPECT_EQ(f.rec->last_canvas[0][3], 0);
}

TEST(VideoBlocks, BlocksRollEveryThirtySecondsWithSideFiles) {
  BlockFixture f("roll");
  const auto px = solid(640, 360, 1, 2, 3);
  // The slot holds a 640x360 picture before any step, so the blocks carry the picture rather than
  // black.
  f.slot.store(px.data(), 640, 360, 640 * 4);
  {
    auto b = f.blocks();
    // The first block starts at 1000 ms and closes 30 s later at 31,000. The second runs until
    // close at 40,100, which makes 9100 ms. (30,800 − 1000)/200 + 1 = 150 pictures fall in the
    // first block.
    for (int64_t t = 1000; t <= 40'000; t += 200) b.step(t, true, f.slot);
    b.close(40'100);
  }
  const auto video = f.dir / "video";
  EXPECT_TRUE(fs::exists(video / "000001.mp4"));
  EXPECT_TRUE(fs::exists(video / "000002.mp4"));
  EXPECT_FALSE(fs::exists(video / "000001.mp4.part"));
  std::ifstream s1(video / "000001.json"), s2(video / "000002.json");
  std::stringstream t1, t2;
  t1 << s1.rdbuf();
  t2 << s2.rdbuf();
  EXPECT_EQ(t1.str(), R"({"content_type":"video/mp4","duration_ms":30000,"start_ms":1000})");
  EXPECT_EQ(t2.str(), R"({"content_type":"video/mp4","duration_ms":9100,"start_ms":31000})");
  EXPECT_EQ(f.counter->load(), 2u);
  EXPECT_EQ(f.rec->timestamps[0].size(), 150u);  // k = 0..149: the step at 31 s closes the block first
  // Picture point (640, 360) is the centre of the 640x360 picture, which occupies columns 320 to
  // 959 and rows 180 to 539, so its alpha must be 255.
  EXPECT_EQ(f.rec->last_canvas[1][(size_t(719 - 360) * 1280 + 640) * 4 + 3], 255);  // the picture, not black
}

TEST(VideoBlocks, BlockWhoseSideFileCannotBeWrittenStaysAPartAndIsReported) {
  BlockFixture f("side-fault");
  // A folder where the side file goes: it cannot be written (as on a full disk).
  fs::create_directories(f.dir / "video" / "000001.json" / "x");
  {
    auto b = f.blocks();
    b.step(0, true, f.slot);
    b.step(200, true, f.slot);
    b.close(400);
  }
  // The .mp4 is moved into place only after its side file is written, so here the .part stays and
  // written stays 0.
  EXPECT_FALSE(fs::exists(f.dir / "video" / "000001.mp4")) << "never in place without its side file";
  EXPECT_TRUE(fs::exists(f.dir / "video" / "000001.mp4.part"));
  EXPECT_EQ(f.written->load(), 0u);
  EXPECT_THAT(f.err_text(), ::testing::StartsWith("\nvídeo: bloco 1 não fechou ("));
  EXPECT_THAT(f.err_text(), ::testing::HasSubstr("000001.json: "));
}

TEST(VideoBlocks, FailuresAreReportedAndNumbersNeverRepeat) {
  BlockFixture f("failures");
  // The first send is refused and finishing the block fails.
  f.rec->refuse_sends = 1;
  f.rec->fail_finish = true;
  {
    auto b = f.blocks();
    b.step(0, true, f.slot);    // refused: retried next step
    b.step(200, true, f.slot);  // sends k = 0 and 1
    b.close(400);
  }
  // Both timestamps land in block 1, because the refused picture was sent again together with the
  // next one.
  EXPECT_EQ(f.rec->timestamps[0], (std::vector<int64_t>{0, 2'000'000}));
  // When finishing fails, neither the partial file nor a side file is left behind.
  EXPECT_FALSE(fs::exists(f.dir / "video" / "000001.mp4.part"));
  EXPECT_FALSE(fs::exists(f.dir / "video" / "000001.json"));
  f.rec->fail_create = true;
  {
    auto b = f.blocks();
    b.step(0, true, f.slot);
    b.step(200, true, f.slot);
    EXPECT_TRUE(b.waiting_to_retry());
    b.step(29'800, true, f.slot);  // still before the next block boundary
    // A failed open is retried only at a block boundary, every 30 s from the start, and the
    // repeated failure adds no second report.
    b.step(30'000, true, f.slot);  // tried again: fails again, told once
    EXPECT_EQ(f.counter->load(), 3u) << "a block that failed to open still used its number";
    f.rec->fail_create = false;
    f.rec->fail_finish = false;
    b.step(59'800, true, f.slot);
    EXPECT_TRUE(b.waiting_to_retry());
    b.step(60'000, true, f.slot);  // the encoder is back: video comes back
    EXPECT_FALSE(b.waiting_to_retry());
    b.close(61'000);
  }
  // Numbers 1 to 4 cover block 1, the two failed opens at 0 and 30 s, and the block opened at 60
  // s.
  EXPECT_EQ(f.counter->load(), 4u);
  EXPECT_TRUE(fs::exists(f.dir / "video" / "000004.mp4"));
  EXPECT_EQ(f.written->load(), 1u) << "only the block that was written counts";
  // Each kind of failure is reported once, and each report starts on a fresh line.
  EXPECT_EQ(f.err_text(),
            "\nvídeo: quadro recusado (fila cheia)\n"
            "\nvídeo: bloco 1 não fechou (disco cheio)\n"
            "\nvídeo: codificador de vídeo: nenhum codificador H.264 (0x80070057); seguindo só com capturas\n");
}

TEST(VideoBlocks, NoBlockOpensUntilVideoIsAllowed) {
  BlockFixture f("allowed");
  // While the plan is kUnknown, no block opens and no number is used.
  auto plan = std::make_shared<std::atomic<VideoPlan>>(VideoPlan::kUnknown);
  {
    VideoBlocks b(VideoOutput{f.dir / "video", f.counter, f.written, plan}, testing::recording_encoder(f.rec),
                  f.console);
    for (int64_t t = 0; t <= 1000; t += 200) b.step(t, true, f.slot);
    EXPECT_EQ(f.counter->load(), 0u);
    plan->store(VideoPlan::kAllowed);  // a late answer: video from then on
    for (int64_t t = 1200; t <= 2000; t += 200) b.step(t, true, f.slot);
    b.close(2100);
  }
  ASSERT_EQ(f.rec->timestamps.size(), 1u);
  // The first picture of the block is due at 1200 ms (12,000,000 in 100 ns units), so the time
  // before the plan allowed video is not filled in.
  EXPECT_EQ(f.rec->timestamps[0].front(), 12'000'000);
  EXPECT_EQ(f.written->load(), 1u);
  EXPECT_TRUE(f.err_text().empty());
}

// ---- window choice ----

TEST(WindowChoice, TitleProcessAndFallbacks) {
  // Window 103 is owned by pid 99, for which no process is listed.
  testing::FakeDesktop d;
  d.add_process(10, 1, "Zoom.exe");
  d.add_process(20, 1, "ms-teams.exe");
  d.add_window(100, 20, "Chat | Microsoft Teams");
  d.add_window(101, 20, "Reunião semanal - Teams");
  d.add_window(102, 10, "Zoom Meeting");
  d.add_window(103, 99, "Órfã");
  // A Linux browser: its executable has no suffix.
  d.add_process(30, 1, "chromium");
  d.add_window(104, 30, "Meet - abc-defg-hij");
  struct Case {
    std::optional<std::string> title, process;
    platform::WindowHandle handle;
    App app;
  };
  // Title and process filters match case-insensitively as parts of the title or executable name,
  // so zo, Zoom and zoom.exe all find Zoom.exe. With neither filter, window 100 is expected. A
  // window whose owner is unlisted gives kOutro, and an executable without a suffix still gives
  // its app.
  const std::vector<Case> cases = {
      {"reunião", std::nullopt, 101, App::kTeams},
      {"MEETING", "zo", 102, App::kZoom},
      {std::nullopt, "Zoom", 102, App::kZoom},
      {std::nullopt, "zoom.exe", 102, App::kZoom},
      {std::nullopt, std::nullopt, 100, App::kTeams},
      {"órfã", std::nullopt, 103, App::kOutro},
      {std::nullopt, "chromium", 104, App::kChrome},
  };
  for (const auto& c : cases) {
    testing::CapturingConsole console;
    auto r = choose_window(c.title, c.process, d, d, console);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->handle, c.handle);
    EXPECT_EQ(r->app, c.app);
  }
  testing::CapturingConsole console;
  // Both filters must hold for the same window: a title matching one app's window and a process of
  // another give an error that names both filters.
  auto none = choose_window(std::string("meeting"), std::string("ms-"), d, d, console);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), R"(nenhuma janela encontrada para título=Some("meeting") processo=Some("ms-"))");
  // A failing desktop snapshot makes the choice fail.
  d.snapshot_error = "sem acesso";
  EXPECT_FALSE(choose_window(std::nullopt, std::nullopt, d, d, console).ok());
}

// Where the desktop lists no window of the app but lets the user pick one in its own dialog
// (Wayland), a process asked for gets the picked window; a title alone, or a window found in
// the list, never does.
TEST(WindowChoice, PickedWindowOnlyForAProcessWithNoListedWindowWhereTheDesktopOffersIt) {
  testing::FakeDesktop d;
  d.add_process(30, 1, "chromium");
  d.add_window(104, 30, "Meet - abc-defg-hij");
  struct Case {
    bool offered;
    std::optional<std::string> title, process;
    std::optional<platform::WindowHandle> handle;  // nullopt: no window
    App app = App::kOutro;
  };
  // kPickedWindow is returned only when a process was asked for, no listed window matched it and
  // the desktop offers the dialog. The app then comes from the requested process name.
  const std::vector<Case> cases = {
      {true, std::nullopt, "firefox", platform::kPickedWindow, App::kFirefox},
      {true, "Zoom", "zoom", platform::kPickedWindow, App::kZoom},
      {true, std::nullopt, "chromium", 104, App::kChrome},  // listed: the list wins
      {true, "Zoom", std::nullopt, std::nullopt},           // no process asked for
      {false, std::nullopt, "firefox", std::nullopt},        // the desktop offers none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("offered={} title={} process={}", c.offered, c.title.value_or("-"), c.process.value_or("-")));
    d.picked_window_offered = c.offered;
    testing::CapturingConsole console;
    auto r = choose_window(c.title, c.process, d, d, console);
    if (!c.handle) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->handle, *c.handle);
    EXPECT_EQ(r->app, c.app);
    if (*c.handle == platform::kPickedWindow) {
      // Taking the dialog's window is announced on standard error.
      EXPECT_EQ(console.err_text(), "janela: a escolhida no diálogo de compartilhamento da área de trabalho\n");
    }
  }
}

// ---- the frame loop ----

// A stepped clock that lets the test change the window after every sleep.
class HookedClock final : public FakeClock {
 public:
  // Runs after each sleep with the clock's current ticks, so a test can deliver frames, change
  // titles or raise a stop at a chosen time.
  std::function<void(int64_t)> on_sleep;
  void sleep_for(std::chrono::milliseconds d) override {
    FakeClock::sleep_for(d);
    if (on_sleep) on_sleep(ticks_100ns());
  }
  bool sleep_for(std::chrono::milliseconds d, const WaitableStop& stop) override {
    // If the base sleep reports a stop, the hook is skipped. Otherwise the hook runs and the stop
    // is checked again, so a stop raised by the hook ends the wait at once.
    if (FakeClock::sleep_for(d, stop)) return true;
    if (on_sleep) on_sleep(ticks_100ns());
    return stop.stopped();
  }
};

// Wires the fakes into FrameLoopServices, targets window handle 7 and writes under a fresh folder.
// The recording origin and the command-mode start are taken from the same clock tick.
struct LoopFixture {
  fs::path dir;
  HookedClock clock;
  FakeWindowCapture capture;
  testing::FakeDesktop desktop;
  testing::CapturingConsole console;
  FrameLoopServices sv;
  FrameLoopInputs in;
  CommandModeLimits limits;

  explicit LoopFixture(const std::string& name) : dir(temp_dir(name)) {
    sv.capture = &capture;
    sv.windows = &desktop;
    sv.clock = &clock;
    sv.console = &console;
    // The tests count the per-sample lines printed with debug on.
    sv.debug = true;
    in.window = 7;
    in.local_folder = dir;
    in.t0_ticks = clock.ticks_100ns();
    limits.started_ticks = clock.ticks_100ns();
  }
  std::string err_text() { return console.err_text(); }
  std::vector<std::string> frame_files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir / "frames")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // The search restarts one character past each match, so overlapping occurrences are counted too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(FrameLoop, StillWindowInCommandModeSavesOneFrameNamedByItsTime) {
  LoopFixture f("still");
  // 63 s of recording before the loop: the save at the second sample lands at 65 s.
  f.in.t0_ticks -= 63'000 * 10'000;
  f.limits.secs = 10;
  const auto px = solid(320, 200, 5, 6, 7);
  bool delivered = false;
  // Only one frame is ever delivered, so the 10 samples over 10 s see one arrival and one save.
  f.clock.on_sleep = [&](int64_t) {
    if (!delivered) f.capture.deliver(px, 320, 200);
    delivered = true;
  };
  auto r = run_frame_loop_command(f.in, f.limits, f.sv);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->saved, 1u);
  EXPECT_EQ(r->arrived, 1u);
  EXPECT_EQ(f.frame_files(), std::vector<std::string>{"00065000.jpg"});
  std::ifstream index(f.dir / "frames.jsonl");
  std::string line;
  std::getline(index, line);
  // changed is 1.0 because nothing was saved before this frame.
  EXPECT_EQ(line, R"({"changed":1.0,"file":"frames/00065000.jpg","h":200,"t_ms":65000,"volatile_blocks":0,"w":320})");
  const std::string err = f.err_text();
  EXPECT_EQ(count_of(err, "estável="), 10);
  EXPECT_TRUE(err.starts_with("estável=false novidade=1.0000 voláteis=0\nestável=true novidade=1.0000 voláteis=0\n"))
      << err;
  EXPECT_EQ(f.capture.starts.size(), 1u);
  // Updates are requested at most every 500 ms, half the 1 s sampling period here, just as 2500 ms
  // goes with 5 s samples in the next test.
  EXPECT_EQ(f.capture.starts[0].min_update_interval, std::chrono::milliseconds(500));
  EXPECT_FALSE(f.capture.starts[0].border_default);
}

TEST(FrameLoop, SlowRateIsRaisedAndLongTimesGetNineDigits) {
  LoopFixture f("slow");
  f.in.fps = 0.1;
  // The save at the second sample, 10 s in, lands at 99,990,000 + 10,000 = 100,000,000 ms, so the
  // name grows to nine digits.
  f.in.t0_ticks -= int64_t(100'000'000 - 10'000) * 10'000;
  f.limits.secs = 20;
  // The first start is refused. The loop reports this once and starts again with the default
  // border.
  f.capture.refuse_first = 1;
  const auto px = solid(64, 64, 1, 1, 1);
  f.clock.on_sleep = [&](int64_t) {
    // Frames are delivered only until the first one arrives.
    if (f.capture.slot && f.capture.slot->arrived == 0) f.capture.deliver(px, 64, 64);
  };
  auto r = run_frame_loop_command(f.in, f.limits, f.sv);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string err = f.err_text();
  // A rate of 0.1 fps is raised to one sample every 5 s, giving the samples at 5, 10, 15 and 20 s.
  EXPECT_EQ(count_of(err, "estável="), 4) << "one sample every 5 s over 20 s";
  EXPECT_EQ(count_of(err, "sem moldura não suportado (sem suporte (0x80004001)); usando o padrão\n"), 1);
  ASSERT_EQ(f.capture.starts.size(), 2u);
  EXPECT_TRUE(f.capture.starts[1].border_default);
  EXPECT_EQ(f.capture.starts[1].min_update_interval, std::chrono::milliseconds(2500));
  EXPECT_EQ(f.frame_files(), std::vector<std::string>{"100000000.jpg"});
}

TEST(FrameLoop, SessionModeSamplesOnlyInAMeetingAndLeavesWhenTheCaptureEnds) {
  LoopFixture f("session");
  f.in.app = App::kChrome;
  f.in.queue_frames_folder = f.dir / "queue" / "frames";
  // The first title shows no meeting, so the session loop takes no samples until the title
  // changes.
  f.desktop.titles[7] = "Caixa de entrada - Gmail";
  auto stop = std::make_shared<StopFlag>();
  const auto px = solid(200, 100, 9, 9, 9);
  const int64_t start = f.clock.ticks_100ns();
  f.clock.on_sleep = [&](int64_t now) {
    const int64_t ms = (now - start) / 10'000;
    if (f.capture.slot->arrived == 0) f.capture.deliver(px, 200, 100);
    // The title changes at 3.5 s, so sampling starts with the sample at 4 s.
    if (ms >= 3500) f.desktop.titles[7] = "Meet - abc-defg-hij - Google Chrome";
    // Ending the capture at 8 s makes the session loop return.
    if (ms >= 8000) f.capture.ended_flag->store(true);
  };
  auto r = run_frame_loop_session(f.in, stop, f.sv);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->saved, 1u);
  EXPECT_EQ(count_of(f.err_text(), "estável="), 5) << "the samples at 4 s to 8 s only";
  const auto q = f.dir / "queue" / "frames";
  int jpgs = 0, sides = 0, parts = 0;
  for (auto& e : fs::directory_iterator(q)) {
    const auto ext = e.path().extension();
    jpgs += ext == ".jpg";
    sides += ext == ".json";
    parts += ext == ".part";
  }
  // The queued frame sits in place as a .jpg with its .json side file, and no .part is left.
  EXPECT_EQ(std::make_tuple(jpgs, sides, parts), std::make_tuple(1, 1, 0));
}

// What the account's answer on video does to a session's loop: how often the loop wakes,
// how often the capture is asked for frames, and whether any block is made.
TEST(FrameLoop, VideoPaceLastsOnlyUntilThePlanRefusesVideo) {
  struct Case {
    const char* name;
    VideoPlan at_start;
    std::optional<VideoPlan> at_3s;  // the answer arriving during the run
    std::chrono::milliseconds capture_interval;
    int wakes_in_10s;
    uint32_t blocks;
  };
  // The video pace wakes the loop every 200 ms, five times a second, and asks the capture for
  // updates every 100 ms. A refusal known at the start keeps one wake a second and a 500 ms
  // interval. A refusal at 3 s gives 15 wakes in the first 3 s plus 7 in the remaining 7 s, and
  // the interval chosen at start remains.
  const Case cases[] = {
      {"refused before the run", VideoPlan::kRefused, std::nullopt, std::chrono::milliseconds(500), 10, 0},
      {"refused during the run", VideoPlan::kUnknown, VideoPlan::kRefused, std::chrono::milliseconds(100), 15 + 7, 0},
      {"never answered", VideoPlan::kUnknown, std::nullopt, std::chrono::milliseconds(100), 50, 0},
      {"allowed during the run", VideoPlan::kUnknown, VideoPlan::kAllowed, std::chrono::milliseconds(100), 50, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f("plan");
    f.sv.debug = false;
    auto rec = std::make_shared<RecordedVideo>();
    f.sv.encoder = testing::recording_encoder(rec);
    auto plan = std::make_shared<std::atomic<VideoPlan>>(c.at_start);
    auto counter = std::make_shared<std::atomic<uint32_t>>(0);
    // No written counter is given. Blocks are counted through counter alone.
    f.in.video = VideoOutput{f.dir / "video", counter, nullptr, plan};
    f.in.app = App::kTeams;
    f.desktop.titles[7] = "Reunião | Microsoft Teams";
    auto stop = std::make_shared<StopFlag>();
    const auto px = solid(64, 48, 3, 3, 3);
    const int64_t start = f.clock.ticks_100ns();
    int wakes = 0;
    f.clock.on_sleep = [&](int64_t now) {
      const int64_t ms = (now - start) / 10'000;
      ++wakes;
      f.capture.deliver(px, 64, 48);
      if (c.at_3s && ms >= 3000) plan->store(*c.at_3s);
      // Raising the stop at 10 s ends each case at the same time, so the wake counts can be
      // compared.
      if (ms >= 10'000) stop->raise(uint64_t(now));
    };
    auto r = run_frame_loop_session(f.in, stop, f.sv);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(f.capture.starts.size(), 1u);
    EXPECT_EQ(f.capture.starts[0].min_update_interval, c.capture_interval);
    EXPECT_EQ(wakes, c.wakes_in_10s);
    EXPECT_EQ(counter->load(), c.blocks);
    EXPECT_EQ(r->saved, 1u) << "frames are sampled whatever the answer";
  }
}

TEST(FrameLoop, EmptyPicturesAreNeitherJudgedNorSaved) {
  LoopFixture f("empty");
  // Pictures of size 0 x 0 in the first two seconds are skipped, so only the samples at 2, 3 and 4
  // s are judged.
  f.limits.secs = 4;
  const auto one = solid(1, 1, 9, 9, 9);
  f.clock.on_sleep = [&](int64_t now) {
    // 0 x 0 for the first two seconds, then a 1 x 1 window.
    if ((now - f.limits.started_ticks) / 10'000 < 2000) f.capture.deliver({}, 0, 0);
    else f.capture.deliver(one, 1, 1);
  };
  auto r = run_frame_loop_command(f.in, f.limits, f.sv);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(count_of(f.err_text(), "estável="), 3) << "the samples at 2, 3 and 4 s";
  EXPECT_EQ(r->saved, 1u);
}

TEST(FrameLoop, UnwritableFolderEndsTheLoopWithItsError) {
  LoopFixture f("unwritable");
  std::ofstream(f.dir / "blocker") << "x";
  // A regular file in the middle of the folder path makes creating the output folder fail. The
  // error message must name that path.
  f.in.local_folder = f.dir / "blocker" / "sub";
  f.limits.secs = 3;
  auto r = run_frame_loop_command(f.in, f.limits, f.sv);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("blocker"), std::string::npos);
}

}  // namespace
}  // namespace lumo
