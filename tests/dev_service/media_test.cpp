/*
 * Tests block_peaks, which turns a WAV or Ogg Opus block into per-bin peak levels. Both kinds of
 * block are built in memory: 16-bit PCM WAV files written byte by byte, and Opus streams made with
 * libopus and libogg. The checks cover the peak scale, the number of bins, where a burst lands,
 * and that damaged input gives either an error or a partial answer.
 */
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media.h"

namespace devsvc {
namespace {

constexpr double kPi = 3.14159265358979323846;

// `seconds` of a sine of `amplitude` (0..1) at `hz`, 16-bit samples at `rate`; 0 Hz is silence.
std::vector<int16_t> sine(int rate, double seconds, double hz, double amplitude) {
  // The count is truncated, so 2 s at 8000 Hz gives 16000 samples. With hz 0, every sine term is
  // 0, which yields silence.
  std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(std::lround(32767.0 * amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / rate)));
  return out;
}

// Writes the low `bytes` bytes of v, least significant first, as WAV and Opus headers require.
void put_le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 16-bit PCM WAV of interleaved `samples`.
std::string wav(const std::vector<int16_t>& samples, int rate, int channels) {
  std::string out = "RIFF";
  // The RIFF size counts everything after this field: 36 bytes of header plus the data. For 48000
  // mono samples that is 36 + 96000.
  put_le(out, static_cast<uint32_t>(36 + samples.size() * 2), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  // Format 1 is integer PCM. Byte 20, the first byte of this field, is what the corrupt-block test
  // overwrites.
  put_le(out, 1, 2);
  put_le(out, static_cast<uint32_t>(channels), 2);
  put_le(out, static_cast<uint32_t>(rate), 4);
  // Byte rate, then block align: for 8000 Hz stereo, 8000 × 2 × 2 = 32000 bytes per second and 4
  // bytes per frame.
  put_le(out, static_cast<uint32_t>(rate * channels * 2), 4);
  put_le(out, static_cast<uint32_t>(channels * 2), 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, static_cast<uint32_t>(samples.size() * 2), 4);
  for (int16_t s : samples) put_le(out, static_cast<uint16_t>(s), 2);
  return out;
}

// An Ogg Opus stream of mono `samples` at `rate`, encoded the way the engine does (voice,
// 24 kbit/s, 20 ms packets).
std::string ogg_opus(const std::vector<int16_t>& samples, int rate) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
  EXPECT_EQ(error, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
  ogg_stream_state os;
  ogg_stream_init(&os, 7);
  std::string out;
  const auto flush = [&](bool all) {
    ogg_page page;
    // flush(true) forces out even a partly filled page. flush(false) emits only pages libogg
    // considers full. The headers each get their own page this way.
    while (all ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
      out.append(reinterpret_cast<const char*>(page.header), static_cast<size_t>(page.header_len));
      out.append(reinterpret_cast<const char*>(page.body), static_cast<size_t>(page.body_len));
    }
  };
  std::string head = "OpusHead";
  // Version 1 and one channel, then the pre-skip, the input rate, a zero output gain and mapping
  // family 0.
  head.push_back(1);
  head.push_back(1);
  put_le(head, 312, 2);
  put_le(head, static_cast<uint32_t>(rate), 4);
  put_le(head, 0, 2);
  head.push_back(0);
  std::string tags = "OpusTags";
  put_le(tags, 4, 4);
  tags += "test";
  put_le(tags, 0, 4);
  int64_t packetno = 0;
  const auto add = [&](const std::string& bytes, int64_t granule, bool bos, bool eos) {
    ogg_packet p{};
    p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    p.bytes = static_cast<long>(bytes.size());
    p.b_o_s = bos;
    p.e_o_s = eos;
    p.granulepos = granule;
    p.packetno = packetno++;
    ogg_stream_packetin(&os, &p);
  };
  add(head, 0, true, false);
  flush(true);
  add(tags, 0, false, false);
  flush(true);
  // Each packet carries 20 ms: 16000 / 50 = 320 samples, or 960 at 48 kHz.
  const size_t frame = static_cast<size_t>(rate / 50);
  std::vector<int16_t> padded = samples;
  // Rounds up to a whole number of frames with zero samples. For example, 16100 samples pad to
  // 16320.
  padded.resize((samples.size() + frame - 1) / frame * frame, 0);
  unsigned char packet[1500];
  for (size_t at = 0; at < padded.size(); at += frame) {
    const int n = opus_encode(enc, padded.data() + at, static_cast<int>(frame), packet, sizeof packet);
    EXPECT_GT(n, 0);
    const bool last = at + frame >= padded.size();
    add(std::string(reinterpret_cast<const char*>(packet), static_cast<size_t>(std::max(n, 0))),
        static_cast<int64_t>((at + frame) * 48000 / static_cast<size_t>(rate)), false, last);
    flush(false);
  }
  flush(true);
  ogg_stream_clear(&os);
  opus_encoder_destroy(enc);
  return out;
}

struct KnownBlock {
  const char* name;
  std::string bytes;
  double seconds;
  int expected_peak;  // 0..255, the amplitude of every full bin
  int tolerance;
};

TEST(DevServiceMedia, PeaksOfKnownBlocksGiveTheirAmplitudeInEveryBin) {
  const int bin_ms = 250;
  std::vector<int16_t> stereo;
  // The left channel is at 0.25 scale and the right is −2× that, so 0.5 scale. A peak of 128 shows
  // that the louder channel is used.
  for (int16_t s : sine(8000, 2, 440, 0.25)) {
    stereo.push_back(s);
    stereo.push_back(static_cast<int16_t>(-2 * s));  // the louder channel decides
  }
  // The expected peaks scale amplitude by about 255: 0.5 gives 128 and 0.25 gives 64. Opus gets a
  // wide tolerance, 26 for 128, because its coding is lossy.
  const KnownBlock cases[] = {
      {"wav silence", wav(sine(16000, 3, 0, 0), 16000, 1), 3, 0, 0},
      {"wav tone half scale", wav(sine(16000, 3, 500, 0.5), 16000, 1), 3, 128, 1},
      {"wav stereo, loud right", wav(stereo, 8000, 2), 2, 128, 1},
      {"opus silence", ogg_opus(sine(16000, 3, 0, 0), 16000), 3, 0, 1},
      {"opus tone half scale", ogg_opus(sine(16000, 3, 400, 0.5), 16000), 3, 128, 26},
      {"opus tone quarter scale", ogg_opus(sine(16000, 3, 400, 0.25), 16000), 3, 64, 13},
      {"opus tone at 48 kHz", ogg_opus(sine(48000, 3, 400, 0.5), 48000), 3, 128, 26},
  };
  for (const KnownBlock& c : cases) {
    SCOPED_TRACE(c.name);
    auto peaks = block_peaks(c.bytes, bin_ms);
    ASSERT_TRUE(peaks.ok()) << fmt::format("{:#}", peaks.error());
    // Only whole bins are compared. 3 s at 250 ms gives 12 full bins, and any trailing partial bin
    // is not checked.
    const size_t full = static_cast<size_t>(c.seconds * 1000 / bin_ms);
    // Opus decodes its pre-skip and padding too: at most one more, partial bin.
    ASSERT_GE(peaks->size(), full);
    ASSERT_LE(peaks->size(), full + 1);
    // The encoder's first packets ramp up from nothing: the first bin is left out for Opus.
    const size_t first = std::string(c.name).starts_with("opus") ? 1 : 0;
    for (size_t i = first; i < full; ++i)
      EXPECT_NEAR((*peaks)[i], c.expected_peak, c.tolerance) << "bin " << i;
  }
}

TEST(DevServiceMedia, BinsFollowTheBinLength) {
  const std::string block = wav(sine(8000, 2, 300, 0.5), 8000, 1);
  const struct {
    int bin_ms;
    size_t bins;
  } cases[] = {{250, 8}, {1000, 2}, {300, 7}, {2000, 1}, {5000, 1}};
  for (const auto& c : cases) {
    auto peaks = block_peaks(block, c.bin_ms);
    ASSERT_TRUE(peaks.ok());
    EXPECT_EQ(peaks->size(), c.bins) << c.bin_ms;
  }
  EXPECT_FALSE(block_peaks(block, 0).ok());
  EXPECT_FALSE(block_peaks(block, -250).ok());
}

TEST(DevServiceMedia, ALoudBurstShowsOnlyInItsBin) {
  std::vector<int16_t> samples = sine(16000, 2, 0, 0);
  const std::vector<int16_t> burst = sine(16000, 0.1, 500, 0.9);
  // Sample 17600 is 1.1 s, and bin 4 spans 1000–1250 ms. At 0.9 scale the burst's peak is near
  // 230, well above the threshold of 200 used below.
  std::copy(burst.begin(), burst.end(), samples.begin() + 16000 * 1.1);  // 1.1 s to 1.2 s: bin 4
  auto peaks = block_peaks(wav(samples, 16000, 1), 250);
  ASSERT_TRUE(peaks.ok());
  ASSERT_EQ(peaks->size(), 8u);
  for (size_t i = 0; i < peaks->size(); ++i) EXPECT_EQ((*peaks)[i] > 200, i == 4) << "bin " << i;
}

TEST(DevServiceMedia, CorruptBlocksGiveAnErrorOrFlatTimeNeverACrash) {
  // Six seconds of Opus spans several pages, so the cut and damaged variants below still start
  // with intact headers.
  const std::string good = ogg_opus(sine(16000, 6, 400, 0.5), 16000);  // several pages
  const std::string good_wav = wav(sine(8000, 1, 300, 0.5), 8000, 1);
  std::string vorbis = good;
  // The first packet starts right after the first page's 28-byte header (one segment).
  std::memcpy(vorbis.data() + 28, "\x01vorbis\x00", 8);
  std::string bad_fmt = good_wav;
  // Offset 20 is the format field written by wav().
  bad_fmt[20] = 3;  // IEEE float, not PCM
  const struct {
    const char* name;
    std::string bytes;
  } errors[] = {
      {"empty", ""},
      {"random bytes", std::string("\x13\x37\xbe\xef not audio at all", 22)},
      {"Ogg capture pattern then garbage", "OggS" + std::string(200, '\x5a')},
      {"Ogg stream that is not Opus", vorbis},
      {"only the first half of the Opus header page", good.substr(0, 30)},
      {"WAV without data", good_wav.substr(0, 36)},
      {"WAV that is not 16-bit PCM", bad_fmt},
      {"RIFF alone", "RIFF"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(block_peaks(c.bytes, 250).ok());
  }
  // Damaged audio packets past the headers: decoded as far as possible, still an answer.
  std::string damaged = good;
  // XORs every 97th byte from one third of the way on, leaving the header pages intact.
  for (size_t i = good.size() / 3; i < good.size(); i += 97) damaged[i] = static_cast<char>(damaged[i] ^ 0xA5);
  auto peaks = block_peaks(damaged, 250);
  ASSERT_TRUE(peaks.ok());
  // 6 s is 24 full bins plus at most one partial bin, so anything above 25 would mean invented
  // time.
  EXPECT_LE(peaks->size(), 25u);
  // Cut in the middle: the part that arrived.
  auto cut = block_peaks(good.substr(0, good.size() / 2), 250);
  ASSERT_TRUE(cut.ok());
  // Half of a 6 s stream should yield roughly 12 bins. The bounds only require some audio, and
  // less than the whole.
  EXPECT_GE(cut->size(), 4u);
  EXPECT_LT(cut->size(), 24u);
}

}  // namespace
}  // namespace devsvc
