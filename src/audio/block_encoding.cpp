/*
 * Encodes a block of mono 16-bit samples at kBlockRateHz either as Ogg Opus or as WAV, and writes
 * the block's JSON side file. encode_opus_ogg creates a VOIP Opus encoder and frames its output
 * through OggWriter. The header and tags packets each sit alone on their own page, followed by one
 * packet per 20 ms frame. The last frame closes the stream. Granule positions count 48 kHz units,
 * so sample counts are tripled.
 */
#include "audio/block_encoding.h"

#include <ogg/ogg.h>
#include <opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "audio/decimator.h"
#include "core/content_types.h"
#include "core/json.h"
#include "core/version.h"
#include "core/wav_header.h"
#include "platform/random.h"

namespace lumo {

namespace {

constexpr int kFrameSamples = 320;        // 20 ms at 16 kHz
constexpr int64_t kGranulePerFrame = 960;  // the same 20 ms in 48 kHz units
constexpr int kMaxPacketBytes = 4000;
constexpr int kBitrate = 24000;

// Little-endian, low byte first.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

struct EncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

// Owns an ogg_stream_state and appends every page it releases to `out`.
class OggWriter {
 public:
  // The writer borrows `out`, so `out` must outlive it.
  OggWriter(int serial, std::vector<uint8_t>& out) : out_(out) { ogg_stream_init(&os_, serial); }
  ~OggWriter() { ogg_stream_clear(&os_); }
  OggWriter(const OggWriter&) = delete;
  OggWriter& operator=(const OggWriter&) = delete;

  // Adds a packet; with end_page the page is closed right after it (headers, last packet).
  Status write(const uint8_t* data, size_t size, int64_t granule, bool bos, bool eos, bool end_page) {
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(data);
    op.bytes = static_cast<long>(size);
    op.b_o_s = bos ? 1 : 0;
    op.e_o_s = eos ? 1 : 0;
    op.granulepos = granule;
    op.packetno = packetno_++;
    // On failure the packet number has already advanced.
    if (ogg_stream_packetin(&os_, &op) != 0) return Error("ogg_stream_packetin falhou");
    ogg_page page;
    // A flush closes the page even when it is short, so each header gets its own page and the
    // final page holds the tail. pageout only releases full pages, so other packets wait in the
    // stream until a later call.
    if (end_page) {
      while (ogg_stream_flush(&os_, &page) != 0) append(page);
    } else {
      while (ogg_stream_pageout(&os_, &page) != 0) append(page);
    }
    return ok_status();
  }

 private:
  void append(const ogg_page& page) {
    out_.insert(out_.end(), page.header, page.header + page.header_len);
    out_.insert(out_.end(), page.body, page.body + page.body_len);
  }

  ogg_stream_state os_;
  std::vector<uint8_t>& out_;
  ogg_int64_t packetno_ = 0;
};

}  // namespace

// Every codec other than kWav gets "ogg".
std::string_view block_extension(BlockCodec codec) { return codec == BlockCodec::kWav ? "wav" : "ogg"; }

std::string_view block_content_type(BlockCodec codec) {
  return codec == BlockCodec::kWav ? kWavContentType : kOggOpusContentType;
}

std::string opus_vendor_string() { return fmt::format("lumo-cap {} ({})", kVersion, opus_get_version_string()); }

Result<std::vector<uint8_t>> encode_opus_ogg(std::span<const int16_t> samples) {
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> enc(
      opus_encoder_create(static_cast<opus_int32>(kBlockRateHz), 1, OPUS_APPLICATION_VOIP, &err));
  if (err != OPUS_OK || !enc) return make_error("opus_encoder_create: {}", err);
  opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(kBitrate));
  opus_encoder_ctl(enc.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead));

  std::array<uint8_t, 4> serial_bytes{};
  // A random stream serial number, filled from the platform's random source.
  LUMO_TRY_STATUS(platform::fill_random(serial_bytes.data(), serial_bytes.size()));
  uint32_t serial = 0;
  std::memcpy(&serial, serial_bytes.data(), sizeof serial);

  // Encoder delay plus zero padding up to whole frames; the final granule tells the decoder
  // where the real samples end.
  const uint64_t n = samples.size();
  // Example: 1000 samples with a lookahead of 100 give padded 1100 and 4 frames (1280 samples).
  // The final granule is 3300.
  const uint64_t padded = n + static_cast<uint64_t>(lookahead);
  const uint64_t frames = (padded + kFrameSamples - 1) / kFrameSamples;
  const int64_t final_granule = static_cast<int64_t>(padded) * 3;

  std::vector<uint8_t> out;
  // About 3 kB per second at 24 kbit/s, plus page headers and the two header pages.
  out.reserve(static_cast<size_t>(n / 16000 * 3300 + 8192));
  // The serial bits are passed through int for ogg_stream_init.
  OggWriter ogg(static_cast<int>(serial), out);

  std::vector<uint8_t> head;
  put_text(head, "OpusHead");
  // Version 1, then one channel.
  head.push_back(1);
  head.push_back(1);
  // The pre-skip converts the encoder delay to 48 kHz units, so players drop it.
  put_u16(head, static_cast<uint16_t>(lookahead * 3));
  put_u32(head, kBlockRateHz);
  // Output gain 0, then mapping family 0.
  put_u16(head, 0);
  head.push_back(0);
  LUMO_TRY_STATUS(ogg.write(head.data(), head.size(), 0, true, false, true));

  const std::string vendor = opus_vendor_string();
  std::vector<uint8_t> tags;
  put_text(tags, "OpusTags");
  put_u32(tags, static_cast<uint32_t>(vendor.size()));
  put_text(tags, vendor);
  // Zero user comments.
  put_u32(tags, 0);
  LUMO_TRY_STATUS(ogg.write(tags.data(), tags.size(), 0, false, false, true));

  std::array<opus_int16, kFrameSamples> tail{};
  std::array<uint8_t, kMaxPacketBytes> packet{};
  for (uint64_t f = 0; f < frames; ++f) {
    const uint64_t start = f * kFrameSamples;
    const opus_int16* pcm = nullptr;
    // Whole frames are read in place. The partial last frame is zero-padded, and frames lying
    // wholly in the lookahead padding are all zeros.
    if (start + kFrameSamples <= n) {
      pcm = samples.data() + start;
    } else {
      tail.fill(0);
      if (start < n) std::copy(samples.begin() + static_cast<ptrdiff_t>(start), samples.end(), tail.begin());
      pcm = tail.data();
    }
    const opus_int32 bytes = opus_encode(enc.get(), pcm, kFrameSamples, packet.data(), kMaxPacketBytes);
    if (bytes < 0) return make_error("opus_encode: {}", bytes);
    const bool last = f + 1 == frames;
    // Each packet ends (f+1)*960, capped at the final granule. In the example above the granules
    // are 960, 1920, 2880 and then 3300 instead of 3840.
    const int64_t granule = std::min(static_cast<int64_t>(f + 1) * kGranulePerFrame, final_granule);
    // The last packet sets end-of-stream and flushes its page.
    LUMO_TRY_STATUS(ogg.write(packet.data(), static_cast<size_t>(bytes), granule, false, last, last));
  }
  return out;
}

std::vector<uint8_t> encode_wav(std::span<const int16_t> samples) {
  // The data size is in bytes: two per sample.
  const auto header = wav_header(kBlockRateHz, 1, samples.size() * 2);
  std::vector<uint8_t> out(header.begin(), header.end());
  out.reserve(kWavHeaderBytes + samples.size() * 2);
  // Each sample is written as little-endian 16 bits after the header.
  for (int16_t s : samples) put_u16(out, static_cast<uint16_t>(s));
  return out;
}

std::string block_side_file(const BlockInfo& info) {
  Json j = Json::object();
  j["content_type"] = std::string(block_content_type(info.codec));
  j["duration_ms"] = info.duration_ms;
  j["seq"] = info.seq;
  // Rounded to three decimals, so 0.12345 is stored as 0.123.
  j["speech_ratio"] = std::round(static_cast<double>(info.speech_ratio) * 1000.0) / 1000.0;
  j["start_ms"] = info.start_ms;
  j["track"] = std::string(info.track);
  return json_compact(j);
}

}  // namespace lumo
