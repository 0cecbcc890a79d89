#pragma once
// Stands in for the Windows desktop on Linux: the state of a simulated desktop lives in
// the folder named by LUMO_SIM_DESKTOP, in `desktop.json` plus media files beside it.
// Every query reads the file again, so a test changes the world by rewriting it (write a
// temporary name, then rename). The format is documented in docs/sim-desktop.md.

#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/json.h"

namespace lumo::platform::sim {

// The desktop folder, or nullopt when LUMO_SIM_DESKTOP is not set (an empty desktop).
std::optional<std::filesystem::path> desktop_dir();

// The whole desktop document. An absent variable or file is an empty desktop ({}); a file
// that cannot be read or is not a JSON object is an error naming the file.
Result<Json> read_desktop();

// One top-level section of the desktop (for example "processes"); a missing section is
// null. Errors as read_desktop.
Result<Json> read_section(const char* name);

// A path inside the desktop folder named by a desktop entry (media files).
std::filesystem::path desktop_file(const std::string& relative);

}  // namespace lumo::platform::sim
