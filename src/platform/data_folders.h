#pragma once
// Where the engine keeps its per-user data: the configuration folder (config.json) and the
// local queue of meetings. Computed from the environment on every call; nothing is cached and
// nothing is created here.

#include <filesystem>

namespace lumo {

// LUMO_HOME as given; else %APPDATA%/Lumo; else ./Lumo (relative to the current directory).
std::filesystem::path config_dir();
// LUMO_HOME/queue; else %LOCALAPPDATA%/Lumo/queue; else ./Lumo/queue.
std::filesystem::path queue_dir();

}  // namespace lumo
