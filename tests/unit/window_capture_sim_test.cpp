// The simulated desktop's window capture: pictures from PPM and PNG files, re-read when the
// file changes; animated rectangles; the end of the capture when the window goes away; the
// scripted border failure.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "platform/sim/image_file.h"
#include "platform/backend.h"
#include "platform/window_capture.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One sim backend is shared by every test here and built on the first call. The function-local
// static keeps it alive until exit, and each test aims it at its own desktop through
// LUMO_SIM_DESKTOP.
platform::WindowCaptureSource& sim_capture() {
  static platform::Backend backend = platform::make_sim_backend();
  return *backend.window_capture;
}

fs::path temp_dir(const std::string& name) { return testing::fresh_test_dir("simcap-" + name); }

// The bytes go to a ".tmp" sibling that is then renamed over the target. A capture re-reading the
// file therefore sees whole old or whole new contents, never a half-written file.
void write_bytes(const fs::path& p, const std::string& bytes) {
  const auto tmp = p.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << bytes;
  fs::rename(tmp, p);
}

// Builds a binary P6 PPM with a comment line, "w h", a maximum of 255, then w × h identical RGB
// triplets.
std::string ppm(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::string s = "P6\n# made by a test\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int i = 0; i < w * h; ++i) s += {char(r), char(g), char(b)};
  return s;
}

TEST(SimImageFile, DecodesPpmAndPngIntoOpaqueBgraAndRejectsDamage) {
  const auto dir = temp_dir("images");
  write_bytes(dir / "a.ppm", ppm(3, 2, 10, 20, 30));
  auto a = platform::sim::read_image_file(dir / "a.ppm");
  ASSERT_TRUE(a.ok()) << a.error().to_string_alternate();
  EXPECT_EQ(a->width, 3u);
  EXPECT_EQ(a->height, 2u);
  // Pixels come out as B, G, R, A with alpha 255, so RGB (10, 20, 30) reads back as 30, 20, 10,
  // 255.
  EXPECT_EQ(std::vector<uint8_t>(a->pixels.begin(), a->pixels.begin() + 4), (std::vector<uint8_t>{30, 20, 10, 255}));

  // 16-bit samples are scaled to 8 bits.
  write_bytes(dir / "deep.ppm", std::string("P6 1 1 65535\n") + std::string("\xff\xff\x80\x00\x00\x00", 6));
  // A maximum of 65535 means two big-endian bytes per sample. 0xFFFF becomes 255, 0x8000 becomes
  // 127 (32,768 × 255 / 65,535 is about 127.5), and 0 stays 0, then the order is swapped to BGRA.
  auto deep = platform::sim::read_image_file(dir / "deep.ppm");
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->pixels, (std::vector<uint8_t>{0, 127, 255, 255}));

  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = 2;
  img.height = 1;
  img.format = PNG_FORMAT_RGBA;
  const uint8_t rgba[] = {200, 100, 50, 0, 1, 2, 3, 128};
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the size needed. The second writes the PNG
  // into a buffer of that size.
  ASSERT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, rgba, 0, nullptr));
  std::string png(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&img, png.data(), &size, 0, rgba, 0, nullptr));
  write_bytes(dir / "b.png", png);
  auto b = platform::sim::read_image_file(dir / "b.png");
  ASSERT_TRUE(b.ok()) << b.error().to_string_alternate();
  // PNG alpha is not kept: pixels with alpha 0 and 128 both come out opaque, in BGRA order.
  EXPECT_EQ(b->pixels, (std::vector<uint8_t>{50, 100, 200, 255, 3, 2, 1, 255}));

  // The damaged inputs are a PPM with fewer bytes than 4×4 pixels, a negative width, a GIF
  // signature, and a PNG signature followed by junk. Each must fail with the file name in its
  // message.
  for (const std::string& bad : {std::string("P6\n4 4\n255\n\x01\x02"), std::string("P6\n-1 4\n255\n"),
                                std::string("GIF89a"), std::string("\x89PNG\r\n\x1a\n broken")}) {
    write_bytes(dir / "bad.img", bad);
    auto r = platform::sim::read_image_file(dir / "bad.img");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("bad.img"), std::string::npos);
  }
}

class SimCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh directory named after itself, and LUMO_SIM_DESKTOP points the shared
    // backend at it until TearDown unsets it.
    dir_ = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("LUMO_SIM_DESKTOP", dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("LUMO_SIM_DESKTOP"); }
  void desktop(const std::string& json) { write_bytes(dir_ / "desktop.json", json); }

  // Polls until `pred` holds (at most 5 s).
  template <typename Pred>
  bool eventually(Pred pred) {
    // 500 polls × 10 ms give the 5 s limit, and one last check follows the loop.
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  // The pixel is read under the slot's mutex at byte offset (y × width + x) × 4. For (0, 19) in a
  // 40-wide frame that is byte 3,040. x and y must lie inside the current frame.
  std::array<uint8_t, 4> pixel(platform::FrameSlot& s, uint64_t x, uint64_t y) {
    std::lock_guard lock(s.mu);
    std::array<uint8_t, 4> p{};
    std::memcpy(p.data(), &s.pixels[(y * s.width + x) * 4], 4);
    return p;
  }

  fs::path dir_;
};

TEST_F(SimCaptureTest, PictureSwapsTileAnimationAndWindowRemoval) {
  write_bytes(dir_ / "slide.ppm", ppm(40, 20, 255, 0, 0));
  // The picture is 40×20 and red. The animated rectangle starts at x = 30 and is 50 wide, so only
  // columns 30 to 39 of the top 5 rows change.
  desktop(R"({"windows": [{"hwnd": 5, "title": "Slides", "picture": "slide.ppm",
             "animated": [{"x": 30, "y": 0, "w": 50, "h": 5}]}]})");
  auto slot = std::make_shared<platform::FrameSlot>();
  auto cap = sim_capture().start(5, {false, 20ms}, slot);
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  // After two deliveries, the bottom-left pixel lies outside the tile and keeps red as BGRA 0, 0,
  // 255, 255.
  ASSERT_TRUE(eventually([&] { std::lock_guard l(slot->mu); return slot->arrived >= 2; }));
  EXPECT_EQ(pixel(*slot, 0, 19), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  // The tile (clipped at the right edge) changes between deliveries.
  const auto tile = pixel(*slot, 39, 0);
  EXPECT_TRUE(eventually([&] { return pixel(*slot, 39, 0) != tile; }));

  // The running capture must pick up the 60×30 blue replacement and resize the slot. Blue is 255,
  // 0, 0, 255 in BGRA.
  write_bytes(dir_ / "slide.ppm", ppm(60, 30, 0, 0, 255));
  EXPECT_TRUE(eventually([&] { std::lock_guard l(slot->mu); return slot->width == 60 && slot->height == 30; }));
  EXPECT_EQ(pixel(*slot, 0, 29), (std::array<uint8_t, 4>{255, 0, 0, 255}));

  EXPECT_FALSE((*cap)->ended());
  // An empty window list ends the capture. stop still succeeds afterwards, and the slot keeps the
  // last 60-wide frame.
  desktop(R"({"windows": []})");
  EXPECT_TRUE(eventually([&] { return (*cap)->ended(); }));
  EXPECT_TRUE((*cap)->stop().ok());
  std::lock_guard l(slot->mu);
  EXPECT_EQ(slot->width, 60u) << "the slot keeps the last frame";
}

TEST_F(SimCaptureTest, StillWindowDeliversOnceAndScriptedFailures) {
  // Window 6 has no picture, only an 8×4 size, and scripts border_required. Window 7 scripts a
  // refusal with its own message.
  desktop(R"({"windows": [{"hwnd": 6, "title": "Cinza", "width": 8, "height": 4, "capture": {"border_required": true}},
                           {"hwnd": 7, "title": "Recusa", "capture": {"refuse": "sem captura"}}]})");
  auto slot = std::make_shared<platform::FrameSlot>();
  auto first = sim_capture().start(6, {false, 10ms}, slot);
  // With false as the first start option, window 6's scripted border requirement fails the start
  // with an IsBorderRequired error carrying 0x80004001. With true the start succeeds.
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "IsBorderRequired: não implementado (0x80004001)");
  auto second = sim_capture().start(6, {true, 10ms}, slot);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(eventually([&] { std::lock_guard l(slot->mu); return slot->arrived == 1; }));
  // After the first delivery, 100 ms of unchanged content must bring no second one. The frame
  // holds 8 × 4 pixels × 4 bytes = 128 bytes.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(slot->mu);
    EXPECT_EQ(slot->arrived, 1u) << "nothing changed, nothing delivered";
    EXPECT_EQ(slot->pixels.size(), 8u * 4 * 4);
  }
  EXPECT_TRUE((*second)->stop().ok());
  // Window 7 refuses by script and hwnd 99 is not on the desktop, so neither capture starts.
  EXPECT_FALSE(sim_capture().start(7, {true, 10ms}, slot).ok());
  EXPECT_FALSE(sim_capture().start(99, {true, 10ms}, slot).ok());
}

}  // namespace
}  // namespace lumo
