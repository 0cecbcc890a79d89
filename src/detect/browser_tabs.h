#pragma once
// The open tabs a browser records in its session files: Chromium's SNSS command logs and
// Firefox's mozLz4-compressed session store. Pure functions over bytes the platform read;
// every length in them is checked against the bytes, so a truncated or hostile file gives
// what was found before the damage, never a read past it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/browser_sessions.h"

namespace lumo {

struct BrowserTab {
  std::string url;
  std::string title;  // UTF-8; may be empty

  bool operator==(const BrowserTab&) const = default;
};

// The current entry of every open tab in a Chromium session file, by ascending tab id. A
// version other than 1 or 3 (2 and 4 are the encrypted layouts) gives no tabs.
std::vector<BrowserTab> chromium_session_tabs(std::string_view file);

// Firefox refuses nothing this large; a declared size above it is a damaged or hostile file.
inline constexpr size_t kMozLz4MaxDecompressedBytes = size_t{64} << 20;

// One LZ4 block (no frame) that must decompress to exactly `decompressed_size` bytes. Any
// offset before the start of the output or length past its end is an error.
Result<std::string> lz4_block_decompress(std::string_view block, size_t decompressed_size);

// The JSON text of a "mozLz40\0" file.
Result<std::string> mozlz4_decompress(std::string_view file);

// The current entry (1-based `index`) of every tab of every open window of a Firefox session
// store's JSON.
Result<std::vector<BrowserTab>> firefox_session_tabs(std::string_view json_text);

// Every tab of the files, in the files' order; a file that cannot be read adds none.
std::vector<BrowserTab> browser_tabs(const std::vector<platform::BrowserSessionFile>& files);

}  // namespace lumo
