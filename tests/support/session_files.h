#pragma once
// Browser session files made in the test: a Chromium SNSS command log written command by
// command, and a Firefox mozLz4 file whose LZ4 block holds the JSON as literals alone (a valid
// block that needs no compressor).

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::testing {

inline void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

inline void put_i32(std::string& out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}

inline void pad4(std::string& out, size_t from) {
  while ((out.size() - from) % 4 != 0) out.push_back('\0');
}

class SnssWriter {
 public:
  // Commands of the session log.
  static constexpr uint8_t kSetTabWindow = 0;
  static constexpr uint8_t kUpdateTabNavigation = 6;
  static constexpr uint8_t kSetSelectedNavigationIndex = 7;
  static constexpr uint8_t kTabClosed = 16;
  static constexpr uint8_t kWindowClosed = 17;

  explicit SnssWriter(int32_t version = 3) : bytes_("SNSS") { put_i32(bytes_, version); }

  // A command with its own size: the id byte and `payload`.
  SnssWriter& command(uint8_t id, std::string_view payload) {
    put_u16(bytes_, static_cast<uint16_t>(payload.size() + 1));
    bytes_.push_back(static_cast<char>(id));
    bytes_.append(payload);
    return *this;
  }

  // The browser's navigation pickle, with the fields after the title it also writes.
  static std::string navigation_pickle(int32_t tab, int32_t index, std::string_view url, std::u16string_view title) {
    std::string p;
    put_i32(p, tab);
    put_i32(p, index);
    put_i32(p, static_cast<int32_t>(url.size()));
    p.append(url);
    pad4(p, 0);
    put_i32(p, static_cast<int32_t>(title.size()));
    for (char16_t c : title) put_u16(p, static_cast<uint16_t>(c));
    pad4(p, 0);
    put_i32(p, 0);  // page state: empty
    put_i32(p, 1);  // transition type
    std::string pickle;
    put_i32(pickle, static_cast<int32_t>(p.size()));
    return pickle + p;
  }

  SnssWriter& navigation(int32_t tab, int32_t index, std::string_view url, std::u16string_view title) {
    return command(kUpdateTabNavigation, navigation_pickle(tab, index, url, title));
  }

  // The fixed-layout commands that start with two ints (tab or window id, then another).
  SnssWriter& ids(uint8_t id, int32_t first, int32_t second) {
    std::string p;
    put_i32(p, first);
    put_i32(p, second);
    return command(id, p);
  }

  SnssWriter& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// "mozLz40\0", the size, and one LZ4 block of literals alone.
inline std::string mozlz4_of(std::string_view text) {
  std::string out("mozLz40\0", 8);
  put_i32(out, static_cast<int32_t>(text.size()));
  if (text.size() < 15) {
    out.push_back(static_cast<char>(text.size() << 4));
  } else {
    out.push_back(static_cast<char>(0xF0));
    size_t rest = text.size() - 15;
    while (rest >= 255) {
      out.push_back(static_cast<char>(0xFF));
      rest -= 255;
    }
    out.push_back(static_cast<char>(rest));
  }
  out.append(text);
  return out;
}

}  // namespace lumo::testing
