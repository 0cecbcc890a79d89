/*
 * Builds the tray's file locations from the per-user environment folders, and checks those folders
 * before anything is written. tray_paths and copies_folder only compute paths. check_user_folders
 * is the gate that makes sure every variable they rely on is set and absolute. The web address
 * helpers derive from one build setting.
 */
#include "tray/tray_paths.h"

#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "platform/environment.h"
#include "platform/install_system.h"

namespace lumo::tray {
namespace {

std::filesystem::path from_env(const char* name) {
  // An unset variable gives an empty path, so the result becomes relative (for example
  // Programs/Lumo). check_user_folders exists to catch that first.
  return utf8_path(platform::env_var(name).value_or(""));
}

}  // namespace

// LUMO_EXE_SUFFIX is a build define appended as it is, for example "lumo-cap" plus ".exe".
std::string executable_name(const std::string& base) { return base + LUMO_EXE_SUFFIX; }

TrayPaths tray_paths() {
  TrayPaths p;
  const auto local = from_env("LOCALAPPDATA");
  const auto roaming = from_env("APPDATA");
  p.install_dir = local / "Programs" / "Lumo";
  p.tray_exe = p.install_dir / executable_name("lumo");
  p.engine_exe = p.install_dir / executable_name("lumo-cap");
  p.data_dir = local / "Lumo";
  p.settings_file = p.data_dir / "settings.json";
  p.log_file = p.data_dir / "logs" / "lumo.log";
  p.state_file = p.data_dir / "agent-state.json";
  p.stop_file = p.data_dir / "agent-stop";
  p.queue_dir = p.data_dir / "queue";
  p.config_file = roaming / "Lumo" / "config.json";
  p.shortcut = roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Brivan Lumo.lnk";
  return p;
}

Status check_user_folders(platform::InstallSystem& install) {
  std::vector<const char*> needed{"LOCALAPPDATA", "APPDATA"};
  auto docs = install.documents_folder();
  // USERPROFILE is checked only in the case where copies_folder falls back to it, so both
  // functions agree on which variables matter.
  if (!docs || docs->empty()) needed.push_back("USERPROFILE");
  for (const char* name : needed) {
    const auto value = platform::env_var(name).value_or("");
    // The loop stops at the first bad variable, so LOCALAPPDATA is reported before APPDATA. The
    // Portuguese text is shown to the user as is.
    if (value.empty()) return make_error("a pasta {} deste usuário não está definida", name);
    if (!utf8_path(value).is_absolute()) {
      return make_error("a pasta {} deste usuário não é um caminho completo: {}", name, value);
    }
  }
  return ok_status();
}

std::filesystem::path copies_folder(platform::InstallSystem& install) {
  auto docs = install.documents_folder();
  if (docs && !docs->empty()) return *docs / "Lumo";
  return from_env("USERPROFILE") / "Documents" / "Lumo";
}

std::string web_address() {
  std::string a = LUMO_WEB_ADDRESS;
  while (!a.empty() && a.back() == '/') a.pop_back();
  return a;
}

std::string web_app_address() { return web_address() + "/app/"; }

}  // namespace lumo::tray
