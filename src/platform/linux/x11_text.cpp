#include "platform/linux/x11_text.h"

#include <cstdint>

namespace lumo::platform::native_linux {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at text[i], or 0 when it is not valid.
size_t sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;  // overlong
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_latin1(std::string& out, uint8_t b) {
  if (b < 0x80) {
    out += char(b);
  } else {
    out += char(0xC0 | (b >> 6));
    out += char(0x80 | (b & 0x3F));
  }
}

}  // namespace

std::string utf8_repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequence_length(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view without_cut_sequence(std::string_view text) {
  // A UTF-8 sequence is at most 4 bytes: look back over up to 3 continuation bytes for its lead.
  size_t start = text.size();
  for (size_t back = 0; back < 4 && start > 0; ++back) {
    const auto b = static_cast<uint8_t>(text[start - 1]);
    if ((b & 0xC0) != 0x80) {
      --start;
      const size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      return text.size() - start < want ? text.substr(0, start) : text;
    }
    --start;
  }
  return text;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_latin1(out, static_cast<uint8_t>(c));
  return out;
}

std::string compound_text_to_utf8(std::string_view text) {
  constexpr char kEsc = 0x1B;
  constexpr uint8_t kCsi = 0x9B;
  // Compound text starts with ASCII in the left half and Latin-1 in the right half; escape
  // sequences designate other sets, which we cannot decode without the locale's tables.
  bool gl_ascii = true, gr_latin1 = true;
  bool in_unknown_run = false;
  std::string out;
  auto unknown = [&] {
    if (!in_unknown_run) out += kReplacement;
    in_unknown_run = true;
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b == kEsc) {
      size_t j = i + 1;
      while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
      if (j >= text.size()) break;
      const std::string_view inter = text.substr(i + 1, j - i - 1);
      const char final_byte = text[j];
      i = j + 1;
      if (inter == "%" && final_byte == 'G') {
        // A UTF-8 segment runs to ESC % @ (or to the end).
        const size_t end = text.find("\x1B%@", i);
        const std::string_view segment = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        out += utf8_repaired(segment);
        in_unknown_run = false;
        i = end == std::string_view::npos ? text.size() : end + 3;
      } else if (inter == "%/") {
        // An extended segment carries its own length in the next two bytes.
        if (i + 2 > text.size()) break;
        const size_t m = static_cast<uint8_t>(text[i]) & 0x7F, l = static_cast<uint8_t>(text[i + 1]) & 0x7F;
        unknown();
        i += 2 + m * 128 + l;
      } else if (inter == "(") {
        gl_ascii = final_byte == 'B';
      } else if (inter == "-") {
        gr_latin1 = final_byte == 'A';
      } else if (inter == ")" || inter == "$)") {
        gr_latin1 = false;
      } else if (inter == "$(") {
        gl_ascii = false;
      }
      continue;
    }
    ++i;
    if (b == kCsi) {  // direction controls: skip to the final byte
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      ++i;
      continue;
    }
    if (b < 0x20) {
      if (b == '\t' || b == '\n') {
        out += char(b);
        in_unknown_run = false;
      }
    } else if (b < 0x7F) {
      if (gl_ascii) {
        out += char(b);
        in_unknown_run = false;
      } else {
        unknown();
      }
    } else if (b >= 0xA0) {
      if (gr_latin1) {
        append_latin1(out, b);
        in_unknown_run = false;
      } else {
        unknown();
      }
    }
  }
  return out;
}

}  // namespace lumo::platform::native_linux
