// The FFmpeg encoder opens its libraries at run time: a missing one is an error naming it, with
// the loader's reason; present ones give a playable MP4.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/posix_parts.h"
#include "support/temp_dir.h"

namespace lumo::platform::posix {
namespace {

// Checks that ffmpeg_library_names gives a versioned soname for avcodec, one starting with
// "libavcodec.so.", and that all four libraries load on this machine. The error text is built only
// when the load fails, because error() is valid only then.
TEST(FfmpegLibraries, TheCompiledAgainstVersionsLoad) {
  const FfmpegLibraryNames names = ffmpeg_library_names();
  EXPECT_EQ(names.avcodec.rfind("libavcodec.so.", 0), 0u) << names.avcodec;
  const Status loaded = check_ffmpeg_libraries(names);
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().to_string_alternate());
}

TEST(FfmpegLibraries, AMissingLibraryIsNamedWithTheLoadersReason) {
  struct Case {
    const char* what;
    // A pointer to a member of FfmpegLibraryNames lets one loop replace any of the four names in a
    // copy of the defaults.
    std::string FfmpegLibraryNames::*field;
  };
  const Case cases[] = {{"avutil", &FfmpegLibraryNames::avutil},
                        {"swscale", &FfmpegLibraryNames::swscale},
                        {"avcodec", &FfmpegLibraryNames::avcodec},
                        {"avformat", &FfmpegLibraryNames::avformat}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FfmpegLibraryNames names = ffmpeg_library_names();
    // Only the field under test is replaced, and the other three keep their loadable names. For
    // "swscale" the name becomes "liblumo-missing-swscale.so.1". The error must start with the
    // Portuguese prefix, contain that exact name, and carry the loader's own not-found text.
    names.*c.field = std::string("liblumo-missing-") + c.what + ".so.1";
    const Status loaded = check_ffmpeg_libraries(names);
    ASSERT_FALSE(loaded.ok());
    const std::string text = loaded.error().to_string_alternate();
    EXPECT_EQ(text.rfind("FFmpeg indisponível: ", 0), 0u) << text;
    EXPECT_NE(text.find(names.*c.field), std::string::npos) << text;
    EXPECT_NE(text.find("cannot open shared object file"), std::string::npos) << text;
  }
}

TEST(FfmpegLibraries, TheEncoderWritesAnMp4) {
  const auto dir = lumo::testing::fresh_test_dir("ffmpeg_encoder");
  const auto file = dir / "block.mp4";
  VideoSettings s;
  s.width = 64;
  s.height = 48;
  s.fps = 5;
  auto enc = create_ffmpeg_video_encoder(s, file);
  ASSERT_TRUE(enc.ok()) << enc.error().to_string_alternate();
  // Each frame has 4 bytes per pixel, so 64 × 48 × 4 = 12,288 bytes.
  std::vector<uint8_t> frame(size_t(s.width) * s.height * 4);
  for (int i = 0; i < 5; ++i) {
    // Each frame is one flat level (0, 40, 80, 120, 160), so consecutive frames differ. Their
    // timestamps rise by 2,000,000 each, from 0 to 8,000,000.
    std::fill(frame.begin(), frame.end(), uint8_t(40 * i));
    const Status sent = (*enc)->send_frame(frame.data(), int64_t(i) * 2'000'000);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string_alternate();
  }
  const Status done = (*enc)->finish();
  ASSERT_TRUE(done.ok()) << done.error().to_string_alternate();
  std::ifstream in(file, std::ios::binary);
  std::string head(12, '\0');
  in.read(head.data(), 12);
  // An MP4 starts with a box whose 4-byte size is followed by its type "ftyp", so bytes 4 to 7
  // must read "ftyp". More than 200 bytes shows that more than a bare header was written.
  EXPECT_EQ(head.substr(4, 4), "ftyp");
  EXPECT_GT(std::filesystem::file_size(file), 200u);
}

}  // namespace
}  // namespace lumo::platform::posix
