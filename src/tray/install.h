#pragma once
// What lumo is on this start: the uninstaller (`--uninstall`), the installer (started from
// anywhere but the install folder) or the resident tray; and the installation and removal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/install_system.h"
#include "platform/tray_shell.h"
#include "tray/tray_services.h"

namespace lumo::tray {

enum class StartRole { kUninstall = 1, kInstall, kTray };

// `exe` is the running executable's path (nullopt when it cannot be obtained).
StartRole decide_role(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& exe,
                      const std::filesystem::path& install_dir);

// Whether the folders name the same place: trailing separators removed, letter case ignored.
bool same_folder(const std::string& a, const std::string& b);

// Creates or truncates `file` and writes all bytes; on failure waits `pause` and tries again,
// `attempts` times in all. The last error after the last failure.
Status write_with_retries(const std::filesystem::path& file, std::span<const uint8_t> bytes, int attempts = 20,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(500));

// The Uninstall key's EstimatedSize in KiB.
uint32_t estimated_size_kib(std::optional<uint64_t> installed_tray_bytes, uint64_t engine_bytes);

// Asks a running tray to close and waits (300 ms steps) until its window is gone, at most
// `limit`.
void close_running_instance(platform::DesktopShell& desktop,
                            std::chrono::milliseconds limit = std::chrono::seconds(150));

// Installation from anywhere: both executables, shortcut, registry, log line, then the
// installed copy started with --first-run. Returns the exit status.
int run_installation(const TrayServices& services, std::span<const uint8_t> engine_bytes);

// Removal (`--uninstall`), after the user's confirmation.
int run_removal(const TrayServices& services);

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrivanLumo";

}  // namespace lumo::tray
