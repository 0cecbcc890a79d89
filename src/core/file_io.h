#pragma once
// Whole-file reads and writes with the operating system's error text, and the one way a file
// another thread or process reads is replaced: written under a temporary name, then renamed
// over the old one in one step. Paths are std::filesystem paths, so the same code takes wide
// paths on Windows.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumo {

// The error is the system's message alone ("No such file or directory"); callers add the path.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// Creates or truncates `path` and writes `bytes`.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

struct ReplaceOptions {
  // The temporary name; empty: `path` with ".tmp" appended.
  std::filesystem::path temp;
  // Leave the temporary behind on failure (it then marks the failed write).
  bool keep_temp_on_failure = false;
};

// Writes `bytes` to the temporary, then renames it over `path`, so readers see the old file
// or the new one, never a part. Errors read "<file>: <system message>", naming the temporary
// when writing failed and `path` when the rename did; the temporary is removed on failure
// unless asked otherwise.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, const ReplaceOptions& options = {});

}  // namespace lumo
