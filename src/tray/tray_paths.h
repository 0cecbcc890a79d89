#pragma once
// The tray application's fixed locations, built from the environment at the moment of use
// (LOCALAPPDATA, APPDATA, USERPROFILE; a missing variable is an empty prefix). The tray never
// consults LUMO_HOME.

#include <filesystem>
#include <string>

#include "platform/install_system.h"

namespace lumo::tray {

struct TrayPaths {
  std::filesystem::path install_dir;    // %LOCALAPPDATA%\Programs\Lumo
  std::filesystem::path tray_exe;       // <install_dir>\lumo.exe
  std::filesystem::path engine_exe;     // <install_dir>\lumo-cap.exe
  std::filesystem::path data_dir;       // %LOCALAPPDATA%\Lumo
  std::filesystem::path settings_file;  // <data_dir>\settings.json
  std::filesystem::path log_file;       // <data_dir>\logs\lumo.log
  std::filesystem::path state_file;     // <data_dir>\agent-state.json
  std::filesystem::path stop_file;      // <data_dir>\agent-stop
  std::filesystem::path queue_dir;      // <data_dir>\queue
  std::filesystem::path config_file;    // %APPDATA%\Lumo\config.json
  std::filesystem::path shortcut;       // %APPDATA%\...\Start Menu\Programs\Brivan Lumo.lnk
};

TrayPaths tray_paths();

// Checks that every folder the tray builds on can be resolved before anything is written:
// LOCALAPPDATA and APPDATA (and USERPROFILE when the system has no Documents folder) must be
// set to full paths. An error naming the first one that is not, for the user to read.
Status check_user_folders(platform::InstallSystem& install);

// The user's Documents known folder + Lumo; %USERPROFILE%\Documents\Lumo when the system has
// no Documents folder.
std::filesystem::path copies_folder(platform::InstallSystem& install);

// The service's web address (a build setting, no trailing slash) and its web app page.
std::string web_address();
std::string web_app_address();

// An executable's file name on this system ("lumo" → "lumo.exe" on Windows).
std::string executable_name(const std::string& base);

}  // namespace lumo::tray
