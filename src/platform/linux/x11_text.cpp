#include "platform/linux/x11_text.h"

#include <cstdint>

#include "core/utf8.h"

namespace lumo::platform::native_linux {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
    const size_t n = utf8_sequence_length(text, i);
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
