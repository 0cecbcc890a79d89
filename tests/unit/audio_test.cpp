/*
 * Tests the path from float samples to spooled audio blocks. It covers the decimator against a
 * double-precision reference, TrackWriter block cutting and side files, background encoding and
 * how failures are reported, the speech-ratio measure, and the WAV and Ogg Opus encoders. Results
 * are checked by test-side code that is independent of the engine: a reference FIR filter,
 * Goertzel power, zero-crossing frequency, an Ogg page parser and libopusfile decoding. Each test
 * works in its own TempDir, and writers whose warnings no test reads share one capturing console.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>
#include <opusfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/block_encoding.h"
#include "audio/decimator.h"
#include "audio/speech_ratio.h"
#include "audio/track_writer.h"
#include "core/atomic_max.h"
#include "core/json.h"
#include "spool/layout.h"
#include "support/capturing_console.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double kPi = std::numbers::pi;

// A fresh folder per test, so tests running in parallel never share files.
class TempDir {
 public:
  // Suite name, test name and a random 32-bit suffix keep folders unique even when a test repeats
  // or runs in parallel.
  TempDir() {
    const char* base = std::getenv("LUMO_TEST_TMP");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::random_device rd;
    path_ = fs::path(base ? base : fs::temp_directory_path().string()) /
            fmt::format("audio-{}-{}-{:08x}", info->test_suite_name(), info->name(), rd());
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
  const std::string s = read_text(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Polls until the writer has no encoder thread running; bounded at 10 s.
bool wait_idle(const TrackWriter& w) {
  // Returns false after 10 s, so a job that never ends fails an assertion instead of hanging the
  // suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.running_jobs() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Where the writers of tests that do not look at warnings send them.
Console& unread_console() {
  // A function-local static: one console for the whole process, built on first use.
  static testing::CapturingConsole console;
  return console;
}

std::unique_ptr<TrackWriter> make_writer(const fs::path& dir, uint32_t rate, BlockCodec codec,
                                         FinishedBlockCounter counter = nullptr, TrackWriterHooks hooks = {},
                                         Console& console = unread_console()) {
  auto w = create_track_writer("mic", dir, rate, codec, std::move(counter), console, std::move(hooks));
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : fmt::format("{:#}", w.error()));
  return std::move(w).value();
}

// ---- Test-side reference DSP, in double precision -------------------------------------------

std::vector<double> reference_taps(uint32_t rate) {
  // Below 32 kHz the factor is 1 and the single tap 1.0 passes every sample unchanged.
  if (rate < 32000) return {1.0};
  std::vector<double> h(127);
  // Cutoff of 7 kHz as a fraction of the input rate; at 48 kHz it is about 0.146 cycles per
  // sample.
  const double fc = 7000.0 / rate;
  for (int n = 0; n < 127; ++n) {
    const int m = n - 63;
    // Windowed-sinc low-pass of 127 taps centred on tap 63, with a Blackman window. The later
    // division by the sum makes the gain at 0 Hz exactly 1.
    const double ideal = (m == 0) ? 2.0 * fc : std::sin(2.0 * kPi * fc * m) / (kPi * m);
    const double window = 0.42 - 0.5 * std::cos(2.0 * kPi * n / 126.0) + 0.08 * std::cos(4.0 * kPi * n / 126.0);
    h[n] = ideal * window;
  }
  double sum = 0.0;
  for (double v : h) sum += v;
  for (double& v : h) v /= sum;
  return h;
}

// Output j is produced on input (j + 1) * D - 1 from the last N inputs, zeros before the start.
std::vector<int> reference_decimate(const std::vector<float>& x, uint32_t rate) {
  const std::vector<double> h = reference_taps(rate);
  // Decimation factor: 16 kHz gives 1, 48 kHz gives 3, 96 kHz gives 6.
  const size_t d = std::max<uint32_t>(rate / 16000, 1);
  const long n = static_cast<long>(h.size());
  std::vector<int> out;
  // With d = 3, outputs come at inputs 2, 5, 8, …; a trailing group with fewer than d inputs
  // yields nothing.
  for (size_t i = d - 1; i < x.size(); i += d) {
    double y = 0.0;
    for (long k = 0; k < n; ++k) {
      // idx walks back N − 1 inputs from i; negative indexes lie before the start and add nothing.
      const long idx = static_cast<long>(i) - (n - 1) + k;
      if (idx >= 0) y += h[k] * x[idx];
    }
    // Scaled by 32767, rounded and clamped to the int16 range, as the writer's output is expected
    // to be.
    out.push_back(static_cast<int>(std::clamp(std::round(y * 32767.0), -32768.0, 32767.0)));
  }
  return out;
}

std::vector<float> tone(double freq, double rate, size_t count, double amplitude) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * freq * i / rate));
  return v;
}

// Power of the signal at one frequency (Goertzel); a sine of amplitude a gives about a² / 4.
double tone_power(const std::vector<float>& x, double freq, double rate) {
  const double w = 2.0 * kPi * freq / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(x.size());
  // Dividing by n² makes the result independent of length, so a sine of amplitude a gives about
  // a²/4.
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / (n * n);
}

// Frequency from the rising zero crossings, which for one pure tone is its period count.
double zero_crossing_frequency(const std::vector<float>& x, double rate) {
  long first = -1, last = -1, rises = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (first < 0) first = static_cast<long>(i);
      last = static_cast<long>(i);
      ++rises;
    }
  }
  // Fewer than two rising crossings contain no whole period.
  if (rises < 2) return 0.0;
  // Example: 11 rises from sample 10 to sample 490 at 48 kHz are 10 periods in 480 samples, giving
  // 1000 Hz.
  return (rises - 1) * rate / static_cast<double>(last - first);
}

// ---- Ogg reading, written from RFC 3533 independently of the encoder -------------------------

// CRC-32 of one page (polynomial 0x04c11db7, no reflection, zero start) with its own checksum
// field read as zeros.
uint32_t ogg_page_crc(const uint8_t* page, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    // Bytes 22–25 are the page's own checksum; RFC 3533 computes the CRC with them taken as zero.
    const uint8_t byte = (i >= 22 && i < 26) ? 0 : page[i];
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct OggPage {
  uint8_t flags = 0;
  int64_t granule = 0;
  uint32_t serial = 0;
  uint32_t seqno = 0;
  bool crc_ok = false;
  int packets_ended = 0;       // packets whose last segment is on this page
  bool ends_mid_packet = false;
};

struct OggStream {
  std::vector<OggPage> pages;
  std::vector<std::vector<uint8_t>> packets;
  bool well_formed = true;
};

OggStream parse_ogg(const std::vector<uint8_t>& b) {
  OggStream s;
  std::vector<uint8_t> partial;
  size_t pos = 0;
  while (pos < b.size()) {
    // Each page needs the capture pattern, stream version 0 and a full 27-byte header. Anything
    // else marks the stream malformed and stops parsing.
    if (b.size() - pos < 27 || std::memcmp(&b[pos], "OggS", 4) != 0 || b[pos + 4] != 0) {
      s.well_formed = false;
      return s;
    }
    OggPage pg;
    pg.flags = b[pos + 5];
    int64_t g = 0;
    // The granule position is 64-bit little-endian at offset 6; all ones reads as −1.
    for (int i = 7; i >= 0; --i) g = (g << 8) | b[pos + 6 + i];
    pg.granule = g;
    pg.serial = le32(&b[pos + 14]);
    pg.seqno = le32(&b[pos + 18]);
    const uint32_t stored_crc = le32(&b[pos + 22]);
    const size_t nseg = b[pos + 26];
    // The segment table and then the body are checked to fit before any byte of them is read.
    if (b.size() - pos < 27 + nseg) {
      s.well_formed = false;
      return s;
    }
    size_t body = 0;
    for (size_t i = 0; i < nseg; ++i) body += b[pos + 27 + i];
    const size_t total = 27 + nseg + body;
    if (b.size() - pos < total) {
      s.well_formed = false;
      return s;
    }
    pg.crc_ok = ogg_page_crc(&b[pos], total) == stored_crc;
    size_t data = pos + 27 + nseg;
    for (size_t i = 0; i < nseg; ++i) {
      const uint8_t lace = b[pos + 27 + i];
      partial.insert(partial.end(), b.begin() + static_cast<long>(data), b.begin() + static_cast<long>(data + lace));
      data += lace;
      // A lacing value below 255 ends a packet; 255 continues it. partial therefore carries a
      // packet across page boundaries.
      if (lace < 255) {
        s.packets.push_back(std::move(partial));
        partial.clear();
        ++pg.packets_ended;
      }
    }
    // A page whose last lacing value is 255 leaves its packet to continue on the next page.
    pg.ends_mid_packet = nseg > 0 && b[pos + 27 + nseg - 1] == 255;
    s.pages.push_back(pg);
    pos += total;
  }
  return s;
}

int encoder_lookahead() {
  int err = 0;
  // The encoder delay at 16 kHz mono VOIP, in 16 kHz samples; the tests derive pre-skip and the
  // final granule from it.
  OpusEncoder* e = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_int32 l = 0;
  opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&l));
  opus_encoder_destroy(e);
  return l;
}

struct Decoded {
  bool opened = false;
  int64_t pcm_total = -1;        // what the stream's framing says
  std::vector<float> samples;    // what the decoder returns, 48 kHz mono
};

Decoded decode_opus(const std::vector<uint8_t>& bytes) {
  Decoded d;
  int err = 0;
  OggOpusFile* of = op_open_memory(bytes.data(), bytes.size(), &err);
  if (!of) return d;
  d.opened = true;
  // The total of all links that the stream's framing states, kept apart from what the decoder
  // actually returns so both can be checked.
  d.pcm_total = op_pcm_total(of, -1);
  // 5760 samples is 120 ms at 48 kHz; the guard bounds the loop if the reader never reports the
  // end.
  std::vector<float> buf(5760);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    const int got = op_read_float(of, buf.data(), static_cast<int>(buf.size()), nullptr);
    if (got <= 0) break;
    d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + got);
  }
  op_free(of);
  return d;
}

// ---- Filter and decimation ------------------------------------------------------------------

TEST(Decimation, OutputMatchesDoublePrecisionReference) {
  // A fixed seed makes the noise, and so any failure, reproducible.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  for (uint32_t rate : {16000u, 32000u, 48000u, 96000u}) {
    TempDir tmp;
    auto w = make_writer(tmp.path() / "mic", rate, BlockCodec::kWav);
    // Leave one input short of a further output, to check outputs come only on whole groups.
    const size_t d = std::max<uint32_t>(rate / 16000, 1);
    // 9000 whole groups plus d − 1 extra inputs. At 48 kHz that is 27002 inputs, which must still
    // give exactly 9000 outputs.
    const size_t count = 9000 * d + d - 1;
    std::vector<float> x(count);
    for (size_t i = 0; i < count; ++i) {
      x[i] = static_cast<float>(0.4 * std::sin(2.0 * kPi * 440.0 * i / rate) +
                                0.2 * std::sin(2.0 * kPi * 11000.0 * i / rate)) + noise(rng);
    }
    for (float v : x) w->push_sample(v);
    const std::vector<int> expected = reference_decimate(x, rate);
    const auto got = w->current_block();
    ASSERT_EQ(got.size(), expected.size()) << rate;
    ASSERT_EQ(got.size(), 9000u) << rate;
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
    // One step of tolerance allows for float-versus-double rounding at the .5 boundary.
    EXPECT_LE(worst, 1) << rate;
  }
}

TEST(Decimation, KeepsSpeechBandAndRemovesWhatWouldAlias) {
  const double rate = 48000;
  struct Case {
    double freq;
    double min_gain;
    double max_gain;
  };
  // The pass band must keep 1 kHz within 1% and 5 kHz within 5%. 12 and 20 kHz lie above the 8 kHz
  // limit of the 16 kHz output and must fall under 0.001.
  const Case cases[] = {{1000, 0.99, 1.01}, {5000, 0.95, 1.05}, {12000, 0.0, 0.001}, {20000, 0.0, 0.001}};
  for (const Case& c : cases) {
    Decimator dec(48000);
    const std::vector<float> in = tone(c.freq, rate, 48000, 0.5);
    std::vector<float> out;
    float y = 0;
    for (float v : in) {
      if (dec.push(v, &y)) out.push_back(y);
    }
    // The first 1000 outputs are skipped so the filter's start-up transient does not count.
    const std::vector<float> settled(out.begin() + 1000, out.end());
    double peak = 0;
    for (float v : settled) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    EXPECT_GE(peak / 0.5, c.min_gain) << c.freq;
    EXPECT_LE(peak / 0.5, c.max_gain) << c.freq;
  }
}

TEST(Decimation, SixteenKilohertzPassesEverySampleRoundedAndClamped) {
  struct Case {
    float in;
    int16_t out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Scaling is by 32767: 0.5 gives 16383.5, which rounds to 16384; −1.0 gives −32767, while −1.5
  // and −∞ clamp to −32768. 4.6e-5 gives about 1.5, which rounds to 2; NaN becomes 0.
  const Case cases[] = {
      {0.0f, 0},         {0.5f, 16384},      {-0.5f, -16384},   {1.0f, 32767},   {-1.0f, -32767},
      {1.5f, 32767},     {-1.5f, -32768},    {1e-5f, 0},        {4.6e-5f, 2},    {-4.6e-5f, -2},
      {inf, 32767},      {-inf, -32768},     {std::nanf(""), 0},
  };
  TempDir tmp;
  auto w = make_writer(tmp.path() / "mic", 16000, BlockCodec::kWav);
  for (const Case& c : cases) w->push_sample(c.in);
  const auto got = w->current_block();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].out) << "input " << cases[i].in;
}

// ---- Blocks ---------------------------------------------------------------------------------

TEST(TrackWriter, CutsOneFullBlockOnTheLastOf1440000PushesAt48k) {
  TempDir tmp;
  auto counter = std::make_shared<std::atomic<uint32_t>>(0);
  auto w = make_writer(tmp.path() / "mic", 48000, BlockCodec::kWav, counter);
  // 1,440,000 inputs at 48 kHz are 30 s, which decimate to 480,000 samples: exactly one block.
  const std::vector<float> x = tone(440.0, 48000, 1'440'000, 0.3);
  for (size_t i = 0; i + 1 < x.size(); ++i) w->push_sample(x[i]);
  EXPECT_EQ(w->block_count(), 0u);
  // One input short, the last group is incomplete: 479,999 outputs and no block yet.
  EXPECT_EQ(w->current_block().size(), 479'999u);
  w->push_sample(x.back());
  EXPECT_EQ(w->block_count(), 1u);
  EXPECT_TRUE(w->current_block().empty());
  w->flush_block();  // nothing left to cut
  w->join_pending();
  ASSERT_TRUE(w->pending_result().ok());
  EXPECT_EQ(w->block_count(), 1u);
  EXPECT_EQ(counter->load(), 1u);
  // 44 header bytes plus 480,000 samples of 2 bytes.
  EXPECT_EQ(fs::file_size(tmp.path() / "mic" / "000001.wav"), 44u + 960'000u);
  // Flushing an empty current block cuts nothing, so no block 2 appears.
  EXPECT_FALSE(fs::exists(tmp.path() / "mic" / "000002.json"));
}

TEST(TrackWriter, SeventyFiveSecondsEndWithAFifteenSecondThirdBlock) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "meeting" / "system";
  auto counter = std::make_shared<std::atomic<uint32_t>>(0);
  auto w = create_track_writer("system", dir, 48000, BlockCodec::kWav, counter, unread_console()).value();
  // A square wave of ±0.125 with a period of 48 inputs.
  for (size_t i = 0; i < 3'600'000; ++i) w->push_sample(0.25f * static_cast<float>((i / 24) % 2) - 0.125f);
  w->flush_block();
  w->join_pending();
  ASSERT_TRUE(w->pending_result().ok());
  EXPECT_EQ(counter->load(), 3u);

  struct Expect {
    uint32_t seq;
    uint64_t start_ms;
    uint64_t duration_ms;
  };
  // 3,600,000 inputs at 48 kHz are 75 s: two 30 s blocks and a 15 s third. Start times follow from
  // the block order.
  for (const Expect& e : {Expect{1, 0, 30000}, Expect{2, 30000, 30000}, Expect{3, 60000, 15000}}) {
    const auto side = json_parse(read_text(dir / (spool::block_stem(e.seq) + ".json")));
    ASSERT_TRUE(side.ok()) << e.seq;
    EXPECT_EQ(json_uint(*side, "seq"), e.seq);
    EXPECT_EQ(json_uint(*side, "start_ms"), e.start_ms);
    EXPECT_EQ(json_uint(*side, "duration_ms"), e.duration_ms);
    EXPECT_EQ(json_string(*side, "track"), "system");
    EXPECT_EQ(json_string(*side, "content_type"), "audio/wav");
    // 16 kHz mono 16-bit is 32 bytes per millisecond, so a 30 s block is 44 + 960,000 bytes.
    EXPECT_EQ(fs::file_size(dir / (spool::block_stem(e.seq) + ".wav")), 44 + e.duration_ms * 32);
    // The temporary .part file must not outlive a finished block.
    EXPECT_FALSE(fs::exists(dir / (spool::block_stem(e.seq) + ".part")));
  }
}

TEST(TrackWriter, OpusBlocksDecodeToTheirLengthAndKeepAOneKilohertzTone) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "mic";
  auto w = make_writer(dir, 48000, BlockCodec::kOpus);
  // 35 s: one full block and a 5 s tail.
  const std::vector<float> x = tone(1000.0, 48000, 35 * 48000, 0.5);
  for (float v : x) w->push_sample(v);
  w->flush_block();
  w->join_pending();
  ASSERT_TRUE(w->pending_result().ok());

  // Block sample counts at 16 kHz: 480,000 for 30 s and 80,000 for the 5 s tail. Decoded at 48 kHz
  // these become 3n.
  for (auto [seq, n] : {std::pair<uint32_t, int64_t>{1, 480000}, {2, 80000}}) {
    const auto side = json_parse(read_text(dir / (spool::block_stem(seq) + ".json")));
    ASSERT_TRUE(side.ok());
    EXPECT_EQ(json_string(*side, "content_type"), "audio/ogg; codecs=opus");
    const Decoded d = decode_opus(read_bytes(dir / (spool::block_stem(seq) + ".ogg")));
    ASSERT_TRUE(d.opened) << seq;
    EXPECT_EQ(d.pcm_total, 3 * n) << seq;
    ASSERT_EQ(static_cast<int64_t>(d.samples.size()), 3 * n) << seq;
    // Half a second is trimmed at each end so encoder edges do not skew the frequency.
    const std::vector<float> middle(d.samples.begin() + 24000, d.samples.end() - 24000);
    EXPECT_NEAR(zero_crossing_frequency(middle, 48000), 1000.0, 2.0) << seq;
  }
}

TEST(TrackWriter, CarriesTheNoiseFloorFromBlockToBlock) {
  TempDir tmp;
  auto w = make_writer(tmp.path() / "mic", 16000, BlockCodec::kWav);
  // Square waves of a fixed amplitude have a known level: 20 log10(a / 32768).
  auto push_level = [&](int amplitude, size_t samples) {
    // An alternating ±a wave has RMS a, so its level is exactly 20 log10(a / 32768). Dividing by
    // 32767 here is undone by the writer's ×32767 scaling.
    for (size_t i = 0; i < samples; ++i) w->push_sample(static_cast<float>((i % 2 ? amplitude : -amplitude)) / 32767.0f);
  };
  // Amplitude 33 is about −59.9 dB. Amplitude 328 is about 20 dB louder, yet each flush may raise
  // the floor by only 3 dB.
  const double minus60 = 20 * std::log10(33.0 / 32768);
  push_level(33, 48000);
  w->flush_block();
  ASSERT_TRUE(w->noise_floor_db().has_value());
  EXPECT_NEAR(*w->noise_floor_db(), minus60, 0.01);
  push_level(328, 48000);  // a louder room: the floor may rise by 3 dB only
  w->flush_block();
  EXPECT_NEAR(*w->noise_floor_db(), minus60 + 3, 0.01);
  push_level(0, 48000);  // digital silence leaves it alone
  w->flush_block();
  EXPECT_NEAR(*w->noise_floor_db(), minus60 + 3, 0.01);
  push_level(328, 48000);
  w->flush_block();
  EXPECT_NEAR(*w->noise_floor_db(), minus60 + 6, 0.01);
  w->join_pending();
  EXPECT_TRUE(w->pending_result().ok());
}

// ---- Failures ---------------------------------------------------------------------------------

TEST(TrackWriter, FailedWriteLeavesSideFileAndTheCounterWaitsForALaterBlock) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "mic";
  // A folder in place of block 1's temporary file makes its audio write fail.
  fs::create_directories(dir / "000001.part");  // the audio write of block 1 cannot succeed
  auto counter = std::make_shared<std::atomic<uint32_t>>(0);
  testing::CapturingConsole console;
  const auto warnings = [&] { return console.err_texts(); };
  auto w = make_writer(dir, 16000, BlockCodec::kOpus, counter, {}, console);
  for (int i = 0; i < 16000; ++i) w->push_sample(0.1f);
  w->flush_block();
  ASSERT_TRUE(wait_idle(*w));
  // With block 1 failed, nothing has finished, so the counter stays at 0 and nothing is reported
  // yet.
  EXPECT_EQ(counter->load(), 0u);
  EXPECT_TRUE(warnings().empty());

  for (int i = 0; i < 16000; ++i) w->push_sample(0.1f);
  w->flush_block();  // reaps block 1 and reports it
  ASSERT_EQ(warnings().size(), 1u);
  // Failures surface only when a later flush reaps the job. The warning starts and ends with a
  // newline and names the .part path.
  EXPECT_THAT(warnings()[0], StartsWith("\nbloco mic: "));
  EXPECT_THAT(warnings()[0], HasSubstr("000001.part: "));
  EXPECT_EQ(warnings()[0].back(), '\n');

  w->join_pending();
  EXPECT_EQ(warnings().size(), 1u) << "a failure already reported is not reported again";
  EXPECT_TRUE(w->pending_result().ok()) << "a block lost while recording does not fail the track";
  EXPECT_EQ(w->failed_blocks(), 1u);
  EXPECT_EQ(w->block_count() - w->failed_blocks(), 1u) << "one block exists";
  // The counter holds the highest finished block number, so block 2's success moves it to 2 over
  // the lost block 1.
  EXPECT_EQ(counter->load(), 2u);
  // In this write failure the side file of block 1 remains; only its audio is missing.
  EXPECT_TRUE(fs::exists(dir / "000001.json"));
  EXPECT_FALSE(fs::exists(dir / "000001.ogg"));
  EXPECT_TRUE(fs::exists(dir / "000002.json"));
  EXPECT_TRUE(fs::exists(dir / "000002.ogg"));
}

TEST(TrackWriter, FailuresAtTheFinalJoinAreReportedInStartOrderAndOnlyLoseTheirBlocks) {
  // Each block's samples carry its number, and no job may finish before the final join, so
  // none is reaped early. A full disk at the very end loses the last block, not the track.
  struct Case {
    const char* name;
    std::vector<char> outcomes;  // per block: 'o' ok, 'e' error, 'p' throws
    std::vector<std::string> warnings;
    uint32_t counter;
  };
  // Counter values follow the highest block that succeeded: 'o','e','p' leaves 1, while
  // 'p','e','o' reaches 3 because block 3 succeeds.
  const Case cases[] = {
      {"all fine", {'o', 'o', 'o'}, {}, 3},
      {"error before panic", {'o', 'e', 'p'}, {"\nbloco mic: bloco 2 falhou: causa\n", "\nbloco mic: pânico ao codificar bloco\n"}, 1},
      {"panic before error", {'p', 'e', 'o'}, {"\nbloco mic: pânico ao codificar bloco\n", "\nbloco mic: bloco 2 falhou: causa\n"}, 3},
      {"error on the last", {'o', 'o', 'e'}, {"\nbloco mic: bloco 3 falhou: causa\n"}, 2},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    auto counter = std::make_shared<std::atomic<uint32_t>>(0);
    testing::CapturingConsole console;
    const std::vector<char> outcomes = c.outcomes;
    TrackWriterHooks hooks;
    // Every job waits on the gate, so none finishes before the final join. The block number is
    // read from the first sample: b / 32767 scales back to b.
    hooks.encoder = [open, outcomes](std::span<const int16_t> s) -> Result<std::vector<uint8_t>> {
      open.wait();
      const int seq = s[0];
      if (outcomes[seq - 1] == 'e') return Error("causa").context(fmt::format("bloco {} falhou", seq));
      if (outcomes[seq - 1] == 'p') throw std::runtime_error("boom");
      return encode_wav(s);
    };
    auto w = make_writer(tmp.path() / "mic", 16000, BlockCodec::kWav, counter, std::move(hooks), console);
    for (size_t b = 1; b <= outcomes.size(); ++b) {
      // 480 samples at 16 kHz make a 30 ms block whose every sample equals its number.
      for (int i = 0; i < 480; ++i) w->push_sample(static_cast<float>(b) / 32767.0f);
      w->flush_block();
    }
    EXPECT_TRUE(console.err_texts().empty()) << c.name;
    gate.set_value();
    w->join_pending();
    // Reported in the order the blocks were started, whatever order their jobs finished in.
    EXPECT_EQ(console.err_texts(), c.warnings) << c.name;
    EXPECT_TRUE(w->pending_result().ok()) << c.name;
    EXPECT_EQ(w->failed_blocks(), c.warnings.size()) << c.name;
    EXPECT_EQ(counter->load(), c.counter) << c.name;
    EXPECT_EQ(w->block_count(), outcomes.size()) << c.name;
  }
}

TEST(TrackWriter, AJobThatThrowsIsReportedWhenReapedAndOnlyLosesItsBlock) {
  TempDir tmp;
  testing::CapturingConsole console;
  const auto warnings = [&] { return console.err_texts(); };
  // Block 1 throws and is reaped while block 2 is still held; block 2 then succeeds.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  TrackWriterHooks hooks;
  hooks.encoder = [open](std::span<const int16_t> s) -> Result<std::vector<uint8_t>> {
    // Only block 2 waits for the gate; block 1 throws at once, so it can be reaped while block 2
    // is still held.
    if (s[0] == 2) {
      open.wait();
      return encode_wav(s);
    }
    throw std::bad_alloc();
  };
  auto w = make_writer(tmp.path() / "mic", 16000, BlockCodec::kWav, nullptr, std::move(hooks), console);
  w->push_sample(1.0f / 32767);
  w->flush_block();
  // Waits until block 1's job has ended by throwing, so the next flush has something to reap.
  ASSERT_TRUE(wait_idle(*w));
  w->push_sample(2.0f / 32767);
  w->flush_block();  // reaps block 1
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "\nbloco mic: pânico ao codificar bloco\n");
  EXPECT_EQ(w->failed_blocks(), 1u);
  gate.set_value();
  w->join_pending();
  EXPECT_EQ(warnings().size(), 1u) << "reported once";
  EXPECT_TRUE(w->pending_result().ok()) << "a block lost while recording does not fail the track";
  EXPECT_EQ(w->failed_blocks(), 1u);
  // A job that threw leaves no side file, unlike the failed write above, where the side file
  // remained.
  EXPECT_FALSE(fs::exists(tmp.path() / "mic" / "000001.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "mic" / "000002.wav"));
}

TEST(TrackWriter, DroppingTheWriterWaitsForBlocksStillEncoding) {
  TempDir tmp;
  auto counter = std::make_shared<std::atomic<uint32_t>>(0);
  {
    auto w = make_writer(tmp.path() / "mic", 48000, BlockCodec::kOpus, counter);
    for (int i = 0; i < 48000 * 3; ++i) w->push_sample(0.2f);
    w->flush_block();
  }
  // Leaving the scope destroys the writer, which must wait for the encoder: the block is counted
  // and on disk right afterwards.
  EXPECT_EQ(counter->load(), 1u);
  EXPECT_TRUE(fs::exists(tmp.path() / "mic" / "000001.ogg"));
}

TEST(TrackWriter, AnOpusBlockIsOnDiskAsWavWhileItWaitsForItsEncoder) {
  TempDir tmp;
  const fs::path mic = tmp.path() / "mic";
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  TrackWriterHooks hooks;
  hooks.encoder = [open](std::span<const int16_t> s) -> Result<std::vector<uint8_t>> {
    open.wait();  // an encoder waiting for the CPU
    return encode_opus_ogg(s);
  };
  auto counter = std::make_shared<std::atomic<uint32_t>>(0);
  auto w = make_writer(mic, 16000, BlockCodec::kOpus, counter, std::move(hooks));
  for (int i = 0; i < 16000 * 2; ++i) w->push_sample(i % 2 ? 0.25f : -0.25f);
  w->flush_block();

  // What a recording killed now leaves: no block, but its samples and side file in reserve.
  EXPECT_FALSE(fs::exists(mic / "000001.ogg"));
  // The reserve folder holds a WAV copy and its side file while the Opus job waits.
  const std::string wav = read_text(mic / "reserva" / "000001.wav");
  // 2 s at 16 kHz is 32,000 samples of 2 bytes, after the 44-byte header.
  ASSERT_EQ(wav.size(), 44u + 2u * 32000u);
  // The first sample, -0.25, as little-endian 16 bits: 0xe000.
  EXPECT_EQ(static_cast<uint8_t>(wav[44]), 0x00);
  // −0.25 × 32767 = −8191.75, which rounds to −8192, that is 0xe000.
  EXPECT_EQ(static_cast<uint8_t>(wav[45]), 0xe0);
  const Json side = Json::parse(read_text(mic / "reserva" / "000001.json"));
  EXPECT_EQ(side["content_type"], "audio/wav");
  EXPECT_EQ(side["duration_ms"], 2000);
  EXPECT_EQ(side["start_ms"], 0);

  // Once the encoded block is in place the copy goes.
  gate.set_value();
  w->join_pending();
  EXPECT_EQ(counter->load(), 1u);
  EXPECT_TRUE(fs::exists(mic / "000001.ogg"));
  EXPECT_FALSE(fs::exists(mic / "reserva" / "000001.wav"));
  EXPECT_FALSE(fs::exists(mic / "reserva" / "000001.json"));
}

TEST(CreateTrackWriter, RejectsRatesThatAreNotMultiplesOf16000BeforeTouchingTheDisk) {
  // Each rejected rate must give the exact message and must create no folder, not even the parent
  // "m".
  const uint32_t bad[] = {8000, 22050, 44100, 48001};
  for (uint32_t rate : bad) {
    TempDir tmp;
    auto w =
        create_track_writer("mic", tmp.path() / "m" / "mic", rate, BlockCodec::kOpus, nullptr, unread_console());
    ASSERT_FALSE(w.ok()) << rate;
    EXPECT_EQ(fmt::format("{:#}", w.error()), fmt::format("taxa de captura {} não é múltipla de 16000", rate));
    EXPECT_FALSE(fs::exists(tmp.path() / "m"));
  }
  for (uint32_t rate : {16000u, 32000u, 48000u, 96000u}) {
    TempDir tmp;
    auto w =
        create_track_writer("mic", tmp.path() / "m" / "mic", rate, BlockCodec::kOpus, nullptr, unread_console());
    ASSERT_TRUE(w.ok()) << rate;
    EXPECT_TRUE(fs::is_directory(tmp.path() / "m" / "mic"));
  }
}

TEST(CreateTrackWriter, FailsWithTheFileSystemErrorWhenTheFolderCannotBeMade) {
  TempDir tmp;
  // A regular file where a folder is needed makes directory creation fail; the error must name
  // that path.
  std::ofstream(tmp.path() / "plain-file") << "x";
  auto w = create_track_writer("mic", tmp.path() / "plain-file" / "mic", 48000, BlockCodec::kOpus, nullptr,
                                 unread_console());
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.error().message(), HasSubstr("plain-file"));
}

TEST(FinishedBlockCounter, OnlyEverRises) {
  std::atomic<uint32_t> c{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      // Thread t offers v × 4 + t for v from 1000 down. The highest value offered is 1000 × 4 + 3
      // = 4003, whatever the interleaving.
      for (uint32_t v = 1000; v > 0; --v) fetch_max(c, v * 4 + t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.load(), 4003u);
  // A smaller value never lowers the stored maximum.
  fetch_max(c, 7u);
  EXPECT_EQ(c.load(), 4003u);
}

// ---- Speech ratio ---------------------------------------------------------------------------

// A window (480 samples) of a square wave of amplitude a has level 20 log10(a / 32768) dB.
struct Stretch {
  int amplitude;
  size_t windows;
};

// Each stretch adds windows of 480 samples of an alternating ±amplitude wave, then extra trailing
// samples follow at extra_amp.
std::vector<int16_t> windows_of(std::initializer_list<Stretch> stretches, size_t extra = 0, int extra_amp = 0) {
  std::vector<int16_t> v;
  for (const Stretch& s : stretches) {
    for (size_t i = 0; i < s.windows * 480; ++i) v.push_back(static_cast<int16_t>(i % 2 ? s.amplitude : -s.amplitude));
  }
  for (size_t i = 0; i < extra; ++i) v.push_back(static_cast<int16_t>(i % 2 ? extra_amp : -extra_amp));
  return v;
}

double level_of(int amplitude) { return 20.0 * std::log10(amplitude / 32768.0); }

TEST(SpeechRatio, Table) {
  // The names give each amplitude's level: 184 ≈ −45 dB, 26 ≈ −62, 10 ≈ −70, 3277 ≈ −20, 328 ≈
  // −40.
  const int a45 = 184, a62 = 26, a70 = 10, a20 = 3277, a40 = 328;
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    std::optional<float> floor_before;
    float ratio;
    std::optional<double> floor_after;
    double threshold;
  };
  // The threshold is the floor + 10 dB, but never below −50. With a floor of −60 and −40 windows,
  // the floor rises only to −57, the threshold becomes −47, and every window exceeds it. In the
  // silent-windows case, the 10th percentile of the 20 non-silent windows is −62, while the ratio
  // counts 10 loud windows out of all 25, giving 0.4.
  const Case cases[] = {
      {"silence, no floor yet", windows_of({{0, 20}}), std::nullopt, 0.0f, std::nullopt, -50},
      {"silence keeps the floor", windows_of({{0, 20}}), -62.0f, 0.0f, -62.0, -50},
      {"no full window", windows_of({}, 479, a20), -45.0f, 0.0f, -45.0, -35},
      {"first block at -45 dB", windows_of({{a45, 20}}), std::nullopt, 0.0f, level_of(a45), level_of(a45) + 10},
      {"threshold never below -50", windows_of({{a70, 10}, {a40, 10}}), std::nullopt, 0.5f, level_of(a70), -50},
      {"silent windows count but do not set the floor", windows_of({{0, 5}, {a62, 10}, {a20, 10}}), std::nullopt,
       0.4f, level_of(a62), -50},
      {"p10 is element count/10 of the sorted levels", windows_of({{a20, 18}, {a62, 2}}), std::nullopt, 0.0f,
       level_of(a20), level_of(a20) + 10},
      {"floor rises at most 3 dB", windows_of({{a40, 20}}), -60.0f, 1.0f, -57.0, -47},
      {"floor falls at once", windows_of({{a62, 19}, {a20, 1}}), -40.0f, 0.05f, level_of(a62), -50},
      {"trailing partial window is ignored", windows_of({{a62, 2}}, 479, a20), std::nullopt, 0.0f, level_of(a62),
       -50},
  };
  for (const Case& c : cases) {
    const SpeechMeasure m = measure_speech(c.samples, c.floor_before);
    EXPECT_FLOAT_EQ(m.ratio, c.ratio) << c.name;
    ASSERT_EQ(m.noise_floor_db.has_value(), c.floor_after.has_value()) << c.name;
    if (c.floor_after) {
      EXPECT_NEAR(*m.noise_floor_db, *c.floor_after, 1e-3) << c.name;
    }
    EXPECT_NEAR(m.threshold_db, c.threshold, 1e-3) << c.name;
  }
}

TEST(SpeechRatio, WindowLevels) {
  const std::vector<int16_t> silent(480, 0);
  // A window of zeros reports −120 dB.
  EXPECT_FLOAT_EQ(window_level_db(silent), -120.0f);
  std::vector<int16_t> one_click(480, 0);
  one_click[3] = 20;  // mean square 400/480 < 1: still counted as silence
  EXPECT_FLOAT_EQ(window_level_db(one_click), -120.0f);
  const std::vector<int16_t> ones(480, 1);
  EXPECT_NEAR(window_level_db(ones), 20 * std::log10(1.0 / 32768), 1e-4);
  const std::vector<int16_t> full(480, -32768);
  // Full-scale −32768 in every sample is 0 dB.
  EXPECT_NEAR(window_level_db(full), 0.0, 1e-4);
}

// ---- Side file ------------------------------------------------------------------------------

TEST(BlockSideFile, CompactSortedAndRatioRoundedToThreeDecimals) {
  // Keys in sorted order with no spaces; 0.12345 is written as 0.123.
  EXPECT_EQ(block_side_file({.track = "mic", .seq = 1, .start_ms = 0, .duration_ms = 30000, .speech_ratio = 0.12345f,
                             .codec = BlockCodec::kOpus}),
            R"({"content_type":"audio/ogg; codecs=opus","duration_ms":30000,"seq":1,"speech_ratio":0.123,)"
            R"("start_ms":0,"track":"mic"})");
  struct Case {
    float ratio;
    const char* text;
  };
  // Rounded to three decimals, with whole values keeping ".0": 0.0625 gives 0.063 and 0.9996 gives
  // 1.0.
  const Case cases[] = {{1.0f, "1.0"}, {0.0f, "0.0"}, {0.0625f, "0.063"}, {0.9996f, "1.0"}, {0.5f, "0.5"}};
  for (const Case& c : cases) {
    const std::string s = block_side_file({.track = "system", .seq = 7, .start_ms = 180000, .duration_ms = 1234,
                                           .speech_ratio = c.ratio, .codec = BlockCodec::kWav});
    EXPECT_THAT(s, HasSubstr(fmt::format("\"speech_ratio\":{},", c.text))) << c.ratio;
    EXPECT_THAT(s, HasSubstr("\"content_type\":\"audio/wav\""));
  }
}

// ---- Encoders -------------------------------------------------------------------------------

TEST(EncodeWav, CanonicalHeaderThenLittleEndianSamples) {
  const std::vector<int16_t> s = {1, -2, 32767};
  const std::vector<uint8_t> expected = {
      'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
      0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0,
      0x01, 0x00, 0xfe, 0xff, 0xff, 0x7f};
  EXPECT_EQ(encode_wav(s), expected);
}

TEST(EncodeOpusOgg, StreamFramingFollowsTheOpusMapping) {
  const int lookahead = encoder_lookahead();
  ASSERT_GT(lookahead, 0);
  // Sizes span one sample, either side of one 320-sample packet (20 ms at 16 kHz), and a full
  // block.
  for (size_t n : {size_t{1}, size_t{319}, size_t{320}, size_t{4000}, size_t{16000}, kBlockSamples}) {
    std::vector<int16_t> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(8000 * std::sin(2 * kPi * 300 * i / 16000.0));
    const auto bytes = encode_opus_ogg(samples);
    ASSERT_TRUE(bytes.ok()) << n;
    const OggStream s = parse_ogg(*bytes);
    ASSERT_TRUE(s.well_formed) << n;
    ASSERT_GE(s.pages.size(), 3u) << n;

    // Granules count 48 kHz samples including the encoder delay: (n + lookahead) × 3.
    const int64_t final_granule = static_cast<int64_t>(n + lookahead) * 3;
    // Packets of 320 input samples, rounded up. With n = 320 and lookahead L this is ⌈(320 + L) /
    // 320⌉, plus the two header packets.
    const size_t audio_packets = (n + lookahead + 319) / 320;
    ASSERT_EQ(s.packets.size(), 2 + audio_packets) << n;

    // Identification header alone on a beginning-of-stream page.
    EXPECT_EQ(s.pages[0].flags, 0x02) << n;
    EXPECT_EQ(s.pages[0].packets_ended, 1);
    EXPECT_FALSE(s.pages[0].ends_mid_packet);
    EXPECT_EQ(s.pages[0].granule, 0);
    const auto& head = s.packets[0];
    ASSERT_EQ(head.size(), 19u);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
    EXPECT_EQ(head[8], 1);
    EXPECT_EQ(head[9], 1);
    // Pre-skip is the encoder delay in 48 kHz units, and the stored input rate is 16000.
    EXPECT_EQ(le16(&head[10]), lookahead * 3);
    EXPECT_EQ(le32(&head[12]), 16000u);
    EXPECT_EQ(le16(&head[16]), 0);
    EXPECT_EQ(head[18], 0);

    // Comment header alone on the second page.
    EXPECT_EQ(s.pages[1].flags, 0);
    EXPECT_EQ(s.pages[1].packets_ended, 1);
    EXPECT_FALSE(s.pages[1].ends_mid_packet);
    EXPECT_EQ(s.pages[1].granule, 0);
    const auto& tags = s.packets[1];
    ASSERT_GE(tags.size(), 16u);
    EXPECT_EQ(std::string(tags.begin(), tags.begin() + 8), "OpusTags");
    const uint32_t vendor_len = le32(&tags[8]);
    ASSERT_EQ(tags.size(), 16u + vendor_len);
    const std::string vendor(tags.begin() + 12, tags.begin() + 12 + vendor_len);
    EXPECT_THAT(vendor, StartsWith("lumo-cap"));
    EXPECT_THAT(vendor, HasSubstr(std::string("(") + opus_get_version_string() + ")"));
    // The comment count after the vendor string is zero.
    EXPECT_EQ(le32(&tags[12 + vendor_len]), 0u);

    // Audio pages: granule of the last packet finished on each page; only the last ends the stream.
    size_t done = 0;
    for (size_t p = 0; p < s.pages.size(); ++p) {
      const OggPage& pg = s.pages[p];
      EXPECT_TRUE(pg.crc_ok) << n << " page " << p;
      EXPECT_EQ(pg.seqno, p);
      EXPECT_EQ(pg.serial, s.pages[0].serial);
      if (p < 2) continue;
      done += static_cast<size_t>(pg.packets_ended);
      if (pg.packets_ended > 0) {
        // Each 20 ms packet adds 960 at 48 kHz. The last page is capped at the final granule,
        // which tells the decoder to trim the padding.
        EXPECT_EQ(pg.granule, std::min<int64_t>(static_cast<int64_t>(done) * 960, final_granule)) << n << " page " << p;
      } else {
        // A page on which no packet ends carries −1.
        EXPECT_EQ(pg.granule, -1);
      }
      const bool last = p + 1 == s.pages.size();
      // The end-of-stream flag must be on the last page only, and no page after the first may
      // carry the beginning flag.
      EXPECT_EQ((pg.flags & 0x04) != 0, last) << n << " page " << p;
      EXPECT_EQ(pg.flags & 0x02, 0);
    }
    EXPECT_EQ(s.pages.back().granule, final_granule);
    EXPECT_FALSE(s.pages.back().ends_mid_packet);

    const Decoded d = decode_opus(*bytes);
    ASSERT_TRUE(d.opened) << n;
    // After pre-skip and end trimming, the decoder must return exactly three times the input
    // count.
    EXPECT_EQ(d.pcm_total, static_cast<int64_t>(3 * n)) << n;
    EXPECT_EQ(d.samples.size(), 3 * n) << n;
  }
}

TEST(EncodeOpusOgg, EveryBlockGetsItsOwnSerial) {
  const std::vector<int16_t> s(3200, 100);
  const auto a = parse_ogg(encode_opus_ogg(s).value());
  const auto b = parse_ogg(encode_opus_ogg(s).value());
  // Two encodings of the same input must not share a serial.
  EXPECT_NE(a.pages[0].serial, b.pages[0].serial);
  // Same input, fresh encoder each time: the audio packets are identical.
  EXPECT_EQ(a.packets, b.packets);
}

TEST(EncodeOpusOgg, OneKilohertzToneSurvivesAtTheRightFrequency) {
  std::vector<int16_t> s(16000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(16000 * std::sin(2 * kPi * 1000 * i / 16000.0));
  const auto bytes = encode_opus_ogg(s);
  ASSERT_TRUE(bytes.ok());
  const Decoded d = decode_opus(*bytes);
  // 1 s at 16 kHz decodes to 48,000 samples at 48 kHz; 0.1 s is trimmed at each end.
  ASSERT_EQ(d.samples.size(), 48000u);
  const std::vector<float> middle(d.samples.begin() + 4800, d.samples.end() - 4800);
  EXPECT_NEAR(zero_crossing_frequency(middle, 48000), 1000.0, 2.0);
  const double at_tone = tone_power(middle, 1000, 48000);
  for (double other : {500.0, 900.0, 1100.0, 2000.0, 3000.0}) {
    // A factor of 100 in power means the tone stands at least 20 dB above each neighbouring
    // frequency.
    EXPECT_GT(at_tone, 100 * tone_power(middle, other, 48000)) << other;
  }
  // About the input's power (amplitude 16000/32768, so a²/4 per Goertzel's normalisation).
  const double a = 16000.0 / 32768.0;
  // The decoded power must be within 20% of the input's a²/4.
  EXPECT_NEAR(at_tone / (a * a / 4.0), 1.0, 0.2);
}

}  // namespace
}  // namespace lumo
