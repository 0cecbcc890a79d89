#pragma once
// Whole-file reads and writes with the operating system's error text, for the queue's own
// files. Paths are std::filesystem paths, so the same code takes wide paths on Windows.

#include <filesystem>
#include <string>

#include "core/error.h"

namespace lumo {

// The error is the system's message alone ("No such file or directory"); callers add the path.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// Creates or truncates `path` and writes `bytes`.
Status write_whole_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace lumo
