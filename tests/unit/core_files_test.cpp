/*
 * Exercises the WAV header writer and parser, the file replacement helper and the 100 ns tick
 * conversions. WAV tests build whole files in memory from wav_header bytes and feed them to
 * parse_wav; the replace_file test works in a scratch directory from fresh_dir and checks both the
 * target and any leftover temporary.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/file_io.h"
#include "core/ticks.h"
#include "core/wav_header.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Wipes and recreates the directory so each run starts with no leftover files; with LUMO_TEST_TMP
// unset, "replace" gives /tmp/core-replace.
fs::path fresh_dir(const std::string& name) {
  const char* base = std::getenv("LUMO_TEST_TMP");
  const fs::path dir = fs::path(base ? base : "/tmp") / ("core-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One mono case with six data bytes and one stereo case with none; exactly the declared byte count
// is appended, so the data must start right after the fixed header.
TEST(WavHeader, WhatIsWrittenParsesBackToTheSameLayout) {
  for (const auto& [rate, channels, bytes] :
       {std::tuple{16000u, uint16_t{1}, size_t{6}}, std::tuple{48000u, uint16_t{2}, size_t{0}}}) {
    const auto h = wav_header(rate, channels, bytes);
    std::string file(h.begin(), h.end());
    file.append(bytes, '\x01');
    const auto w = parse_wav(file);
    ASSERT_TRUE(w.ok()) << rate;
    EXPECT_EQ(w->rate_hz, rate);
    EXPECT_EQ(w->channels, channels);
    EXPECT_EQ(w->data_offset, kWavHeaderBytes);
    EXPECT_EQ(w->data_bytes, bytes);
  }
}

TEST(WavHeader, ParseWalksChunksAndRefusesWhatIsNot16BitPcm) {
  const auto h = wav_header(8000, 1, 4);
  std::string base(h.begin(), h.end());
  // A LIST chunk of odd size (padded) between fmt and data.
  std::string with_list = base.substr(0, 36) + std::string("LIST\x03\0\0\0abc\0", 12) + base.substr(36) + "\x01\x02\x03\x04";
  const auto w = parse_wav(with_list);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->data_offset, kWavHeaderBytes + 12);
  EXPECT_EQ(w->data_bytes, 4u);

  std::string float_pcm = base;
  float_pcm[20] = 3;  // IEEE float
  std::string truncated = base.substr(0, 30);
  std::string no_riff = "RIFX" + base.substr(4);
  // A non-PCM format code, a header cut at 30 bytes, a wrong magic and an empty string must all
  // fail with the same message.
  for (const std::string& bad : {float_pcm, truncated, no_riff, std::string()}) {
    const auto r = parse_wav(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "não é um WAV PCM de 16 bits");
  }
}

TEST(WavHeader, SizesBeyondTheFormatAreClamped) {
  // 2^40 bytes cannot fit the 32-bit RIFF size, so the header must hold the clamped maximum; the
  // parser still reports zero because no data bytes follow.
  const auto h = wav_header(48000, 2, 1ULL << 40);
  std::string file(h.begin(), h.end());
  const auto w = parse_wav(file);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->data_bytes, 0u) << "the file holds no data, whatever the header says";
  // Little-endian RIFF size from bytes 4 to 7; the top byte is widened to uint32_t first so the
  // shift by 24 stays unsigned.
  const uint32_t riff = static_cast<uint8_t>(file[4]) | static_cast<uint8_t>(file[5]) << 8 |
                        static_cast<uint8_t>(file[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(file[7])) << 24;
  EXPECT_EQ(riff, kWavMaxDataBytes + 36);
}

TEST(ReplaceFile, ReplacesInOneStepAndCleansUpOrKeepsTheTemporaryOnFailure) {
  const fs::path dir = fresh_dir("replace");
  const fs::path target = dir / "config.json";
  ASSERT_TRUE(replace_file(target, "um").ok());
  ASSERT_TRUE(replace_file(target, "dois").ok());
  EXPECT_EQ(*read_whole_file(target), "dois");
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));

  // The rename cannot replace a non-empty directory: the old content stays, the error names
  // the target, the temporary goes (or stays, when asked).
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "x");
  // A non-empty directory at the target makes the final rename fail; the message must begin with
  // the target path and ": ".
  auto r = replace_file(blocked, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind(blocked.string() + ": ", 0), 0u) << r.error().message();
  EXPECT_FALSE(fs::exists(dir / "blocked.tmp"));
  r = replace_file(blocked, "x", {.temp = dir / "blocked.part", .keep_temp_on_failure = true});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::exists(dir / "blocked.part"));

  // A temporary that cannot be written is named in the error.
  fs::create_directories(dir / "t.tmp" / "x");
  r = replace_file(dir / "t", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind((dir / "t.tmp").string() + ": ", 0), 0u) << r.error().message();
}

// With 10^7 ticks per second, results truncate: 10'003'333 ticks at 44100 Hz is 44114.7 frames,
// giving 44114; one frame at 48000 Hz is 208.3 ticks, giving 208; 3'000'000'001 counts at 3 GHz
// give exactly 10'000'000.
TEST(Ticks, ConversionsAreExactWithoutOverflow) {
  EXPECT_EQ(frames_in_ticks(10'000'000, 48000), 48000u);
  EXPECT_EQ(frames_in_ticks(10'003'333, 44100), 44114u);
  EXPECT_EQ(ticks_in_frames(44100, 44100), 10'000'000u);
  EXPECT_EQ(ticks_in_frames(1, 48000), 208u);
  // A year of uptime at a 10 MHz counter: count × 10^7 would overflow 64 bits.
  const int64_t year = 365LL * 24 * 3600 * 10'000'000;
  EXPECT_EQ(counter_to_ticks(year, 10'000'000), year);
  EXPECT_EQ(counter_to_ticks(3'000'000'001, 3'000'000'000), 10'000'000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(Ticks100ns(12'345)).count(), 1);
}

}  // namespace
}  // namespace lumo
