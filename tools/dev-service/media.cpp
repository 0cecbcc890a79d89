/*
 * Turns recorded audio blocks into waveform peaks, joins WAV blocks into one track, and streams
 * files as a ZIP. block_peaks reads either 16-bit PCM WAV (by its RIFF prefix) or Ogg Opus,
 * reducing each `bin_ms` of audio to one byte holding the loudest magnitude scaled to 0..255.
 * join_wav parses every piece before writing anything, requires one rate and channel count, places
 * each piece at its offset with zero padding for gaps, and writes a new header. write_zip reads
 * each file whole, sends its local header and bytes to the sink, then the central directory and
 * end record, stopping as soon as the sink returns false.
 */
#include "media.h"

#include <ogg/ogg.h>
#include <opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace devsvc {
using lumo::make_error;

namespace {

// Little-endian reads with no bounds check: the caller must ensure four bytes (two for le16) exist
// at `at`.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// `data_at` is the offset of the first sample byte; `data_bytes` is trimmed to whole frames.
struct Wav {
  uint16_t channels = 0;
  uint32_t rate = 0;
  size_t data_at = 0;
  size_t data_bytes = 0;
};

// Walks chunks from offset 12, each an 8-byte id and size header plus a body padded to even
// length; a fmt chunk must say format 1 with 16 bits per sample, and a data chunk met before a
// usable fmt is an error.
lumo::Result<Wav> parse_wav(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return make_error("não é WAV");
  Wav w;
  bool fmt_seen = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const size_t size = le32(b, at + 4);
    const size_t body = at + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= b.size()) {
      if (le16(b, body) != 1 || le16(b, body + 14) != 16) return make_error("WAV que não é PCM de 16 bits");
      w.channels = le16(b, body + 2);
      w.rate = le32(b, body + 4);
      fmt_seen = w.channels > 0 && w.rate > 0;
    } else if (id == "data") {
      if (!fmt_seen) return make_error("WAV sem fmt antes dos dados");
      w.data_at = body;
      // The size is clamped to what the buffer holds, then rounded down to whole frames: stereo
      // with 1003 bytes gives 1003 / 4 * 4 = 1000.
      w.data_bytes = std::min(size, b.size() - body) / (2u * w.channels) * (2u * w.channels);
      return w;
    }
    // Odd-sized chunks carry one padding byte, so the next header starts after it.
    at = body + size + (size & 1);
  }
  return make_error("WAV sem dados");
}

// Clamped to [0, 1] before scaling: 0.5 becomes lround(127.5) = 128.
uint8_t peak_byte(float magnitude) {
  return static_cast<uint8_t>(std::lround(std::clamp(magnitude, 0.0f, 1.0f) * 255.0f));
}

// Folds samples into bins of `per_bin` frames, keeping the loudest.
class PeakBins {
 public:
  // A bin of at least one frame, so a rate times bin_ms under 1000 still yields bins instead of
  // never flushing.
  explicit PeakBins(uint64_t per_bin) : per_bin_(std::max<uint64_t>(per_bin, 1)) {}
  void add(float magnitude) {
    peak_ = std::max(peak_, magnitude);
    if (++count_ == per_bin_) flush();
  }
  // Emits the partial last bin and moves the bins out, so it is meant to be called once.
  std::vector<uint8_t> finish() {
    if (count_ > 0) flush();
    return std::move(bins_);
  }

 private:
  void flush() {
    bins_.push_back(peak_byte(peak_));
    peak_ = 0;
    count_ = 0;
  }
  uint64_t per_bin_;
  uint64_t count_ = 0;
  float peak_ = 0;
  std::vector<uint8_t> bins_;
};

// Builds the table for the reflected CRC-32 polynomial that ZIP uses.
constexpr std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// Starts at all ones and inverts the result, as the ZIP CRC requires.
uint32_t crc32(const std::string& bytes) {
  static constexpr auto kTable = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

lumo::Result<std::vector<uint8_t>> block_peaks(const std::string& bytes, int bin_ms) {
  if (bin_ms <= 0) return make_error("intervalo de picos inválido");
  if (bytes.size() >= 4 && bytes.compare(0, 4, "RIFF") == 0) {
    LUMO_TRY(Wav w, parse_wav(bytes));
    // Frames per bin = rate * bin_ms / 1000: 48000 Hz at 250 ms gives 12000.
    PeakBins bins(static_cast<uint64_t>(w.rate) * static_cast<uint64_t>(bin_ms) / 1000);
    const size_t frames = w.data_bytes / (2u * w.channels);
    for (size_t f = 0; f < frames; ++f) {
      float m = 0;
      for (uint16_t c = 0; c < w.channels; ++c) {
        // A frame's magnitude is its loudest channel; -32768 maps to exactly 1.0.
        const auto s = static_cast<int16_t>(le16(bytes, w.data_at + 2 * (f * w.channels + c)));
        m = std::max(m, std::fabs(static_cast<float>(s) / 32768.0f));
      }
      bins.add(m);
    }
    return bins.finish();
  }
  // Opus is decoded at the rate its encoder was fed (OpusHead), at most 16 kHz: speech blocks
  // are SILK, decoded at that rate without a resampler, and a waveform needs no more band.
  // Pre-skip and granule ends are ignored: a few ms.
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  // The whole input goes to the Ogg sync layer in one buffer, so pages come out without further
  // reads.
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_stream_state stream;
  bool stream_ready = false;
  OpusDecoder* decoder = nullptr;
  int channels = 0;
  int64_t packet_count = 0;
  std::vector<float> pcm;
  std::vector<uint8_t> out;
  uint64_t per_bin = 1, in_bin = 0;
  float peak = 0;
  std::string failure;
  ogg_page page;
  // Stops at the first failure; pages whose serial differs from the first page's are skipped.
  while (failure.empty() && ogg_sync_pageout(&sync, &page) == 1) {
    if (!stream_ready) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      stream_ready = true;
    }
    if (ogg_page_serialno(&page) != stream.serialno) continue;  // only the first logical stream
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    while (failure.empty() && ogg_stream_packetout(&stream, &packet) == 1) {
      ++packet_count;
      if (packet_count == 1) {
        // The first packet must be an OpusHead of at least 19 bytes; byte 9 is the channel count
        // (capped at 2) and bytes 12 to 15 the little-endian input rate.
        if (packet.bytes < 19 || std::memcmp(packet.packet, "OpusHead", 8) != 0) {
          failure = "não é Ogg Opus";
          break;
        }
        channels = std::min<int>(packet.packet[9], 2);
        const uint32_t fed = static_cast<uint32_t>(packet.packet[12]) | static_cast<uint32_t>(packet.packet[13]) << 8 |
                             static_cast<uint32_t>(packet.packet[14]) << 16 |
                             static_cast<uint32_t>(packet.packet[15]) << 24;
        // 8000 and 12000 are kept; any other input rate, such as 48000, is decoded at 16000.
        const int rate = fed == 8000 || fed == 12000 ? static_cast<int>(fed) : 16000;
        int error = 0;
        // Zero channels leave no decoder, which ends the loop with a failure.
        decoder = channels > 0 ? opus_decoder_create(rate, channels, &error) : nullptr;
        if (!decoder) {
          failure = "cabeçalho Opus inválido";
          break;
        }
        per_bin = std::max<uint64_t>(static_cast<uint64_t>(rate) * static_cast<uint64_t>(bin_ms) / 1000, 1);
        // Room for 120 ms: at 16000 Hz stereo that is 16 * 120 * 2 = 3840 floats.
        pcm.resize(static_cast<size_t>(rate / 1000 * 120 * channels));  // the longest packet: 120 ms
        out.reserve(bytes.size() / 64);
        continue;
      }
      // The second packet is the tags header and carries no audio.
      if (packet_count == 2) continue;  // OpusTags
      const int n = opus_decode_float(decoder, packet.packet, static_cast<opus_int32>(packet.bytes), pcm.data(),
                                      static_cast<int>(pcm.size()) / channels, 0);
      if (n < 0) continue;  // a damaged packet: its time is simply missing from the peaks
      // Folded into bins as decoded; a bin may span packets.
      const float* s = pcm.data();
      for (int left = n; left > 0;) {
        // Takes what fits in the current bin: with per_bin 4000, in_bin 3900 and n 320, 100 frames
        // close the bin and the remaining 220 start the next.
        const int take = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(left), per_bin - in_bin));
        const float* end = s + static_cast<ptrdiff_t>(take) * channels;
        float hi = 0, lo = 0;
        for (; s < end; ++s) {
          hi = std::max(hi, *s);
          lo = std::min(lo, *s);
        }
        // Max and negated min over interleaved samples, so every channel counts toward the bin's
        // peak.
        peak = std::max(peak, std::max(hi, -lo));
        in_bin += static_cast<uint64_t>(take);
        left -= take;
        if (in_bin == per_bin) {
          out.push_back(peak_byte(peak));
          peak = 0;
          in_bin = 0;
        }
      }
    }
  }
  if (decoder) opus_decoder_destroy(decoder);
  if (stream_ready) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  // Input with no pages or no OpusHead ends with no decoder and is reported as not Ogg Opus.
  if (failure.empty() && !decoder) failure = "não é Ogg Opus";
  if (!failure.empty()) return make_error("{}", failure);
  // The trailing partial bin still gets a byte.
  if (in_bin > 0) out.push_back(peak_byte(peak));
  return out;
}

lumo::Result<std::string> join_wav(const std::vector<WavPiece>& pieces) {
  if (pieces.empty()) return make_error("nenhum bloco");
  std::vector<Wav> parsed;
  for (const WavPiece& p : pieces) {
    LUMO_TRY(Wav w, parse_wav(p.bytes));
    if (!parsed.empty() && (w.rate != parsed[0].rate || w.channels != parsed[0].channels))
      return make_error("blocos WAV com formatos diferentes");
    parsed.push_back(w);
  }
  const uint64_t frame_bytes = 2ull * parsed[0].channels;
  std::string data;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Offset in milliseconds to bytes: mono 16000 Hz at 1500 ms is 24000 frames, 48000 bytes; a
    // piece whose offset falls before the current end is appended right after it rather than
    // overlapped.
    const uint64_t at = pieces[i].offset_ms * parsed[0].rate / 1000 * frame_bytes;
    if (at > data.size()) data.append(at - data.size(), '\0');  // a missing block: silence
    data.append(pieces[i].bytes, parsed[i].data_at, parsed[i].data_bytes);
  }
  // Keeps 36 + data size within the 32-bit RIFF size field.
  if (data.size() > 0xFFFFFFF0u) return make_error("a trilha passa do tamanho de um WAV");
  std::string out = "RIFF";
  put32(out, static_cast<uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, parsed[0].channels);
  put32(out, parsed[0].rate);
  // Byte rate is rate * frame bytes and block align is the frame size, as the fmt chunk expects.
  put32(out, static_cast<uint32_t>(parsed[0].rate * frame_bytes));
  put16(out, static_cast<uint16_t>(frame_bytes));
  put16(out, 16);
  out += "data";
  put32(out, static_cast<uint32_t>(data.size()));
  return out + data;
}

// Entries are stored uncompressed with 32-bit sizes and offsets; the running offset locates each
// local header for the central directory.
lumo::Status write_zip(const std::vector<ZipEntry>& entries, const std::function<bool(const std::string&)>& sink) {
  std::string central;
  uint64_t offset = 0;
  for (const ZipEntry& e : entries) {
    std::ifstream in(e.file, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string bytes = read.str();
    // A read error other than reaching end of file fails the whole archive before anything more is
    // sent.
    if (!in && !in.eof()) return make_error("não consegui ler {}", e.file.string());
    if (bytes.size() > 0xFFFFFFF0u || offset > 0xFFFFFFF0u) return make_error("arquivo grande demais para um ZIP");
    const uint32_t crc = crc32(bytes);
    // Local header: version 10, the UTF-8 name flag, method 0 (stored), zero time and date, the
    // CRC, then compressed and uncompressed sizes, equal because nothing is compressed.
    std::string local = "PK\x03\x04";
    put16(local, 10);  // version needed
    put16(local, 0x0800);  // UTF-8 names
    put16(local, 0);   // stored
    put32(local, 0);   // time, date
    put32(local, crc);
    put32(local, static_cast<uint32_t>(bytes.size()));
    put32(local, static_cast<uint32_t>(bytes.size()));
    put16(local, static_cast<uint16_t>(e.name.size()));
    put16(local, 0);
    local += e.name;
    // Central entry repeats the local fields, adds version made by 20, zero comment, disk and
    // attributes, and the local header's offset.
    std::string entry = "PK\x01\x02";
    put16(entry, 20);
    put16(entry, 10);
    put16(entry, 0x0800);
    put16(entry, 0);
    put32(entry, 0);
    put32(entry, crc);
    put32(entry, static_cast<uint32_t>(bytes.size()));
    put32(entry, static_cast<uint32_t>(bytes.size()));
    put16(entry, static_cast<uint16_t>(e.name.size()));
    put16(entry, 0);
    put16(entry, 0);
    put16(entry, 0);
    put16(entry, 0);
    put32(entry, 0);
    put32(entry, static_cast<uint32_t>(offset));
    entry += e.name;
    central += entry;
    offset += local.size() + bytes.size();
    // A false from the sink means the client stopped reading, so the rest is abandoned.
    if (!sink(local) || !sink(bytes)) return make_error("o cliente foi embora");
  }
  // The end record holds the entry count in 16 bits and offsets in 32 bits.
  if (entries.size() > 0xFFFF || offset > 0xFFFFFFF0u) return make_error("arquivos demais para um ZIP");
  // End of central directory: disk numbers zero, entry counts, the directory's size and its start
  // offset, and an empty comment.
  std::string end = "PK\x05\x06";
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint16_t>(entries.size()));
  put16(end, static_cast<uint16_t>(entries.size()));
  put32(end, static_cast<uint32_t>(central.size()));
  put32(end, static_cast<uint32_t>(offset));
  put16(end, 0);
  if (!sink(central + end)) return make_error("o cliente foi embora");
  return lumo::ok_status();
}

}  // namespace devsvc
