#include "core/wav_header.h"

#include <algorithm>
#include <cstring>

namespace lumo {

namespace {

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, kWavHeaderBytes> wav_header(uint32_t rate_hz, uint16_t channels, uint64_t data_bytes) {
  const auto data = static_cast<uint32_t>(std::min(data_bytes, kWavMaxDataBytes));
  std::array<uint8_t, kWavHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], data + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], channels);
  put_u32(&h[24], rate_hz);
  put_u32(&h[28], rate_hz * channels * 2U);
  put_u16(&h[32], static_cast<uint16_t>(channels * 2U));
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data);
  return h;
}

Result<WavLayout> parse_wav(std::string_view bytes) {
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16); };
  const Error bad("não é um WAV PCM de 16 bits");
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return bad;
  WavLayout w;
  bool have_fmt = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string_view id = bytes.substr(at, 4);
    const size_t size = u32(at + 4);
    const size_t body = at + 8;
    const size_t avail = std::min(size, bytes.size() - body);
    if (id == "fmt " && avail >= 16) {
      if (u16(body) != 1 || u16(body + 14) != 16 || u16(body + 2) == 0 || u32(body + 4) == 0) return bad;
      w.channels = u16(body + 2);
      w.rate_hz = u32(body + 4);
      have_fmt = true;
    } else if (id == "data" && have_fmt) {
      w.data_offset = body;
      w.data_bytes = avail;
      return w;
    }
    at = body + size + (size & 1);
  }
  return bad;
}

}  // namespace lumo
