// lumo: the installer, the uninstaller or the resident tray, by its start location and
// arguments.

#include <string>
#include <vector>

#include "embedded_engine.h"
#include "platform/child_process.h"
#include "platform/install_system.h"
#include "platform/tray_shell.h"
#include "tray/install.h"
#include "tray/tray_app.h"
#include "tray/tray_paths.h"

int lumo_main(const std::vector<std::string>& args) {
  using namespace lumo::tray;
  std::optional<std::filesystem::path> exe;
  if (auto p = lumo::platform::current_executable(); p.ok()) exe = *p;
  switch (decide_role(args, exe, tray_paths().install_dir)) {
    case StartRole::kUninstall: return run_removal();
    case StartRole::kInstall: return run_installation(embedded_engine());
    case StartRole::kTray: break;
  }
  bool first_run = false;
  for (const auto& a : args) first_run = first_run || a == "--first-run";
  TrayServices services;
  services.make_shell = lumo::platform::make_tray_shell;
  services.spawn = lumo::platform::spawn_hidden;
  services.open = lumo::platform::open_in_shell;
  services.error_box = [](const std::string& text) {
    lumo::platform::message_box(lumo::platform::BoxStyle::kError, "Brivan Lumo", text);
  };
  return run_tray(first_run, services);
}

