#include "detect/browser_tabs.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>

#include "core/json.h"

namespace lumo {

namespace {

// Little-endian reads that refuse to run past their bytes.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }

  bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool u16(uint16_t& out) {
    if (remaining() < 2) return false;
    out = static_cast<uint16_t>(byte(0) | byte(1) << 8);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& out) {
    if (remaining() < 4) return false;
    out = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    pos_ += 4;
    return true;
  }
  bool i32(int32_t& out) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    out = static_cast<int32_t>(u);
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (remaining() < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Pickle fields start on 4-byte boundaries of the pickle's payload.
  void align4() { pos_ = std::min(data_.size(), (pos_ + 3) & ~size_t{3}); }

 private:
  uint32_t byte(size_t i) const { return static_cast<uint8_t>(data_[pos_ + i]); }

  std::string_view data_;
  size_t pos_ = 0;
};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unpaired surrogates become U+FFFD, as the browser itself would show them.
std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  };
  const size_t count = bytes.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Command ids of the session service's log (Session_* files). Tabs_* files are the
// recently-closed list, numbered differently, and say nothing about what is open.
constexpr uint8_t kSetTabWindow = 0;
constexpr uint8_t kUpdateTabNavigation = 6;
constexpr uint8_t kSetSelectedNavigationIndex = 7;
constexpr uint8_t kTabClosed = 16;
constexpr uint8_t kWindowClosed = 17;

struct Navigation {
  std::string url;
  std::string title;
};

struct TabState {
  int32_t window = 0;
  std::map<int32_t, Navigation> navigations;  // by navigation index
  int32_t last_written = 0;
  std::optional<int32_t> selected;
};

enum class Parsed { kOk, kDamaged };

// A navigation's pickle: payload size, tab id, navigation index, URL (length + bytes, padded
// to 4), title (UTF-16 unit count + units, padded to 4), then fields not needed here.
Parsed read_navigation(std::string_view payload, std::map<int32_t, TabState>& tabs) {
  ByteReader header(payload);
  uint32_t size = 0;
  if (!header.u32(size) || size > header.remaining()) return Parsed::kDamaged;
  ByteReader r(payload.substr(4, size));
  int32_t tab_id = 0, index = 0, url_length = 0, title_units = 0;
  std::string_view url, title;
  if (!r.i32(tab_id) || !r.i32(index) || !r.i32(url_length) || url_length < 0 ||
      !r.bytes(static_cast<size_t>(url_length), url))
    return Parsed::kDamaged;
  r.align4();
  if (!r.i32(title_units) || title_units < 0 || static_cast<size_t>(title_units) > r.remaining() / 2 ||
      !r.bytes(static_cast<size_t>(title_units) * 2, title))
    return Parsed::kDamaged;
  auto& tab = tabs[tab_id];
  tab.navigations[index] = Navigation{std::string(url), utf16le_to_utf8(title)};
  tab.last_written = index;
  return Parsed::kOk;
}

// The id pair most fixed-layout commands start with (tab or window id, then a second int).
std::optional<std::pair<int32_t, int32_t>> id_pair(std::string_view payload) {
  ByteReader r(payload);
  int32_t a = 0, b = 0;
  if (!r.i32(a) || !r.i32(b)) return std::nullopt;
  return std::pair{a, b};
}

const Navigation& current_navigation(const TabState& tab) {
  if (tab.selected) {
    // The browser shows the closest entry at or after the selected index when that one was
    // not kept, else the last.
    const auto at = tab.navigations.lower_bound(*tab.selected);
    return at != tab.navigations.end() ? at->second : std::prev(tab.navigations.end())->second;
  }
  return tab.navigations.at(tab.last_written);
}

}  // namespace

std::vector<BrowserTab> chromium_session_tabs(std::string_view file) {
  std::vector<BrowserTab> out;
  ByteReader r(file);
  std::string_view magic;
  int32_t version = 0;
  if (!r.bytes(4, magic) || magic != "SNSS" || !r.i32(version) || (version != 1 && version != 3)) return out;

  std::map<int32_t, TabState> tabs;
  uint16_t size = 0;
  while (r.u16(size)) {
    std::string_view command;
    if (size == 0 || !r.bytes(size, command)) break;
    const auto id = static_cast<uint8_t>(command[0]);
    const std::string_view payload = command.substr(1);
    if (id == kUpdateTabNavigation) {
      if (read_navigation(payload, tabs) == Parsed::kDamaged) break;
    } else if (id == kSetTabWindow) {
      if (const auto p = id_pair(payload)) tabs[p->second].window = p->first;
    } else if (id == kSetSelectedNavigationIndex) {
      if (const auto p = id_pair(payload)) tabs[p->first].selected = p->second;
    } else if (id == kTabClosed) {
      if (const auto p = id_pair(payload)) tabs.erase(p->first);
    } else if (id == kWindowClosed) {
      if (const auto p = id_pair(payload))
        std::erase_if(tabs, [&](const auto& t) { return t.second.window == p->first; });
    }
  }
  for (const auto& [id, tab] : tabs) {
    if (tab.navigations.empty()) continue;
    const auto& nav = current_navigation(tab);
    out.push_back({nav.url, nav.title});
  }
  return out;
}

Result<std::string> lz4_block_decompress(std::string_view block, size_t decompressed_size) {
  if (decompressed_size > kMozLz4MaxDecompressedBytes)
    return make_error("bloco LZ4 de {} bytes acima do limite de {} bytes", decompressed_size,
                      kMozLz4MaxDecompressedBytes);
  std::string out;
  out.reserve(decompressed_size);
  ByteReader r(block);
  // A length nibble of 15 continues in bytes of 255 until a smaller one.
  const auto extend = [&](size_t& length) {
    if (length != 15) return true;
    uint8_t more = 255;
    while (more == 255) {
      if (!r.u8(more)) return false;
      length += more;
      if (length > decompressed_size) return false;
    }
    return true;
  };
  while (r.remaining() > 0) {
    uint8_t token = 0;
    (void)r.u8(token);
    size_t literals = token >> 4;
    std::string_view run;
    if (!extend(literals) || literals > decompressed_size - out.size() || !r.bytes(literals, run))
      return make_error("bloco LZ4 corrompido: literais além do fim na posição {}", r.position());
    out.append(run);
    if (r.remaining() == 0) break;  // the last sequence is literals alone

    uint16_t offset = 0;
    if (!r.u16(offset) || offset == 0 || offset > out.size())
      return make_error("bloco LZ4 corrompido: distância inválida na posição {}", r.position());
    size_t match = token & 0x0F;
    if (!extend(match) || match + 4 > decompressed_size - out.size())
      return make_error("bloco LZ4 corrompido: cópia além do fim na posição {}", r.position());
    match += 4;
    const size_t from = out.size() - offset;
    if (offset >= match) {
      out.append(out, from, match);
    } else {
      // The copy overlaps what it writes: a repeated pattern, byte by byte.
      for (size_t i = 0; i < match; ++i) out.push_back(out[from + i]);
    }
  }
  if (out.size() != decompressed_size)
    return make_error("bloco LZ4 com {} bytes, {} declarados", out.size(), decompressed_size);
  return out;
}

Result<std::string> mozlz4_decompress(std::string_view file) {
  constexpr std::string_view kMagic("mozLz40\0", 8);
  ByteReader r(file);
  std::string_view magic;
  uint32_t size = 0;
  if (!r.bytes(kMagic.size(), magic) || magic != kMagic || !r.u32(size))
    return make_error("não é um arquivo mozLz4");
  return lz4_block_decompress(file.substr(r.position()), size);
}

Result<std::vector<BrowserTab>> firefox_session_tabs(std::string_view json_text) {
  auto doc = json_parse(json_text);
  if (!doc.ok()) return std::move(doc).error().context("sessão do Firefox ilegível");
  std::vector<BrowserTab> out;
  const auto array_at = [](const Json& obj, const char* key) -> const Json* {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? &*it : nullptr;
  };
  const Json* windows = array_at(*doc, "windows");
  if (!windows) return out;
  for (const auto& window : *windows) {
    const Json* tabs = array_at(window, "tabs");
    if (!tabs) continue;
    for (const auto& tab : *tabs) {
      const Json* entries = array_at(tab, "entries");
      if (!entries || entries->empty()) continue;
      const auto count = static_cast<int64_t>(entries->size());
      const int64_t index = std::clamp<int64_t>(json_int(tab, "index").value_or(count), 1, count);
      const Json& entry = (*entries)[static_cast<size_t>(index - 1)];
      if (!entry.is_object()) continue;
      auto url = json_string(entry, "url");
      if (!url) continue;
      out.push_back({std::move(*url), json_string(entry, "title").value_or("")});
    }
  }
  return out;
}

std::vector<BrowserTab> browser_tabs(const std::vector<platform::BrowserSessionFile>& files) {
  std::vector<BrowserTab> out;
  for (const auto& file : files) {
    std::vector<BrowserTab> tabs;
    if (file.format == platform::SessionFormat::kChromiumSnss) {
      tabs = chromium_session_tabs(file.bytes);
    } else if (auto json = mozlz4_decompress(file.bytes); json.ok()) {
      if (auto parsed = firefox_session_tabs(*json); parsed.ok()) tabs = std::move(*parsed);
    }
    out.insert(out.end(), std::make_move_iterator(tabs.begin()), std::make_move_iterator(tabs.end()));
  }
  return out;
}

}  // namespace lumo
