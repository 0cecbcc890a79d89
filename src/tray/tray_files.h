#pragma once
// The tray's small files: its log (with rotation), the account label read from the engine's
// configuration, and the local-copy setting. None of them ever fails loudly: a log line that
// cannot be written is dropped, and damaged files read as "not connected" / "off".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/install_system.h"

namespace lumo::tray {

inline constexpr uint64_t kLogRotateBytes = 5'000'000;

// "[YYYY-MM-DD HH:MM:SS] <message>\n".
std::string log_line(const platform::LocalTime& t, std::string_view message);

// Appends one line to the log: creates its folder, moves a file larger than `rotate_bytes` to
// lumo.old.log first (replacing an older one), writes the line in one write.
void write_log(const std::filesystem::path& log_file, std::string_view message,
               uint64_t rotate_bytes = kLogRotateBytes);

// "<org> · <user>" when the configuration holds a device token; nullopt otherwise. Never
// cached: every call reads the file.
std::optional<std::string> read_account_label(const std::filesystem::path& config_file);

// The sealed device token of the configuration: it tells one connection from another where the
// label cannot (the same account connected again). nullopt when not connected.
std::optional<std::string> read_connection_key(const std::filesystem::path& config_file);

// Whether the local copy is on; anything but a settings file with "local_copy": true is off.
bool read_local_copy(const std::filesystem::path& settings_file);
// Writes exactly {"local_copy":true} or {"local_copy":false}; false when it failed.
bool write_local_copy(const std::filesystem::path& settings_file, bool on);

// The whole file; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& file);

}  // namespace lumo::tray
