/*
 * Tests the 44-byte header made by wav_header and the WavFileWriter that creates or truncates a
 * file, appends sample bytes and zero runs through a buffer, and fills in both size fields only on
 * finish. Files go in a wav-file directory under LUMO_TEST_TMP, or /tmp when that is unset. The
 * header is read back with little-endian helpers at fixed offsets: the RIFF size at 4, the format
 * fields from 16 to 35, and the data size at 40.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/wav_file_writer.h"

namespace lumo {
namespace {

// Any file left by an earlier run is removed, so a test never reads stale bytes.
// create_directories does nothing when the directory already exists.
std::filesystem::path temp_file(const std::string& name) {
  const char* base = std::getenv("LUMO_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : "/tmp") / "wav-file";
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::filesystem::remove(p);
  return p;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The top byte is widened to uint32_t before the 24-bit shift. Shifting a promoted int holding a
// byte above 127 by 24 would overflow a signed int.
uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

TEST(WavHeader, SizesAreClampedSoNeitherOverflows32Bits) {
  struct Case {
    uint64_t data_bytes;
    uint32_t riff;
    uint32_t data;
  };
  // The RIFF size is the data size plus 36, and both are clamped to fit in 32 bits. 1,920 gives
  // 1,956. 4,294,967,259 + 36 is exactly 4,294,967,295, so from 4,294,967,260 upward the data size
  // stays at 4,294,967,259 and the RIFF size at the maximum.
  const Case cases[] = {
      {0, 36, 0},
      {1'920, 1'956, 1'920},
      {4'294'967'259ULL, 4'294'967'295U, 4'294'967'259U},
      {4'294'967'260ULL, 4'294'967'295U, 4'294'967'259U},
      {10'000'000'000ULL, 4'294'967'295U, 4'294'967'259U},
  };
  for (const Case& c : cases) {
    const auto h = wav_header(48000, 2, c.data_bytes);
    EXPECT_EQ(u32(&h[4]), c.riff) << c.data_bytes;
    EXPECT_EQ(u32(&h[40]), c.data) << c.data_bytes;
  }
}

TEST(WavHeader, DescribesSixteenBitPcm) {
  const auto h = wav_header(44100, 2, 0);
  const std::string text(h.begin(), h.end());
  EXPECT_EQ(text.substr(0, 4), "RIFF");
  EXPECT_EQ(text.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(text.substr(36, 4), "data");
  // The fields are: fmt chunk length 16, format tag 1 (PCM), 2 channels, and 44,100 Hz. The byte
  // rate is 44,100 × 2 channels × 2 bytes = 176,400, the block align is 4, and there are 16 bits
  // per sample.
  EXPECT_EQ(u32(&h[16]), 16U);
  EXPECT_EQ(u16(&h[20]), 1);
  EXPECT_EQ(u16(&h[22]), 2);
  EXPECT_EQ(u32(&h[24]), 44100U);
  EXPECT_EQ(u32(&h[28]), 176400U);
  EXPECT_EQ(u16(&h[32]), 4);
  EXPECT_EQ(u16(&h[34]), 16);
}

TEST(WavFileWriter, KeepsEveryByteInOrderAcrossBufferBoundaries) {
  const auto path = temp_file("order.wav");
  auto w = WavFileWriter::create(path, 16000, 1);
  ASSERT_TRUE(w.ok()) << w.error().to_string_alternate();
  // Before finish, a reader sees a WAV with both sizes 0.
  ASSERT_TRUE((*w)->write(reinterpret_cast<const uint8_t*>("ab"), 2).ok());
  // Only the header is on disk, so "ab" is still held in the writer's buffer.
  EXPECT_EQ(read_all(path).size(), 44U);

  std::string want = "ab";
  uint8_t next = 0;
  // Chunk sizes of 8,191, 8,192 and 20,000 fall just under, exactly on, and well past 8,192, so
  // writes fill, split and overflow a buffer. Each chunk is followed by n % 5000 zero bytes (1,
  // 3,191, 3,192, 0, 3), including one empty run. Bytes count upward and wrap at 255, so any loss
  // or reordering shows.
  for (size_t n : {size_t(1), size_t(8191), size_t(8192), size_t(20000), size_t(3)}) {
    std::vector<uint8_t> chunk(n);
    for (auto& b : chunk) b = ++next;
    ASSERT_TRUE((*w)->write(chunk.data(), chunk.size()).ok());
    want.append(chunk.begin(), chunk.end());
    ASSERT_TRUE((*w)->write_zeros(n % 5000).ok());
    want.append(n % 5000, '\0');
  }
  ASSERT_TRUE((*w)->finish().ok());
  EXPECT_EQ((*w)->data_bytes(), want.size());
  const std::string file = read_all(path);
  ASSERT_EQ(file.size(), 44 + want.size());
  EXPECT_EQ(file.substr(44), want);
  const auto* h = reinterpret_cast<const uint8_t*>(file.data());
  // After finish, the RIFF size is the data size plus 36 and the data size is the exact byte
  // count.
  EXPECT_EQ(u32(h + 4), want.size() + 36);
  EXPECT_EQ(u32(h + 40), want.size());
}

TEST(WavFileWriter, AFileNeverFinishedKeepsBothSizesZeroAndEveryWholeBufferWritten) {
  const auto path = temp_file("crashed.wav");
  std::vector<uint8_t> samples(20000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7 + 1);
  {
    auto w = WavFileWriter::create(path, 48000, 2);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->write(samples.data(), samples.size()).ok());
    // Destroyed without finish(), as a crash leaves it.
  }
  const std::string file = read_all(path);
  // With 20,000 bytes written and no finish, at least 2 × 8,192 = 16,384 sample bytes must follow
  // the header. Whatever length reached disk must be an exact prefix of the samples.
  ASSERT_GE(file.size(), 44U + 16384U);
  const auto* h = reinterpret_cast<const uint8_t*>(file.data());
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(h + 4), 0U) << "RIFF size of an unfinished file";
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(h + 24), 48000U);
  EXPECT_EQ(u16(h + 22), 2);
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(u32(h + 40), 0U) << "data size of an unfinished file";
  EXPECT_EQ(file.substr(44), std::string(samples.begin(), samples.begin() + static_cast<long>(file.size() - 44)));
}

TEST(WavFileWriter, CreateFailureNamesThePathAndTheReason) {
  // temp_file removed "x", so neither "x" nor "no-such-dir" exists and creation fails for lack of
  // a directory. The message joins a Portuguese prefix, the full path and the system's reason.
  const auto path = temp_file("x") / "no-such-dir" / "mic.wav";
  auto w = WavFileWriter::create(path, 48000, 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string_alternate(),
            "não foi possível criar " + path.string() + ": No such file or directory");
}

TEST(WavFileWriter, CreatingTruncatesAnOldFile) {
  const auto path = temp_file("old.wav");
  // The old file holds 5,000 bytes, and after create and finish only the 44-byte header remains.
  std::ofstream(path) << std::string(5000, 'x');
  auto w = WavFileWriter::create(path, 48000, 1);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->finish().ok());
  const std::string file = read_all(path);
  ASSERT_EQ(file.size(), 44U);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
}

}  // namespace
}  // namespace lumo
