#pragma once
// Paths travel through the engine as UTF-8 text; these convert at the std::filesystem edge
// so the same code is right on Windows (UTF-16 paths) and POSIX (byte paths).

#include <filesystem>
#include <string>
#include <string_view>

namespace lumo {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace lumo
