// lumo: the installer, the uninstaller or the resident tray, by its start location and
// arguments.

#include <cstdio>
#include <string>
#include <vector>

#include "embedded_engine.h"
#include "platform/backend.h"
#include "platform/environment.h"
#include "platform/install_system.h"
#include "tray/install.h"
#include "tray/tray_app.h"
#include "tray/tray_paths.h"

namespace {

// The one place the tray chooses its backend: the simulated desktop when LUMO_SIM_DESKTOP is
// set and this build holds it, otherwise the computer's own desktop.
lumo::platform::BackendKind chosen_backend_kind() {
  using lumo::platform::BackendKind;
  if (lumo::platform::env_var("LUMO_SIM_DESKTOP") && lumo::platform::backend_compiled(BackendKind::kSimulated)) {
    return BackendKind::kSimulated;
  }
  return lumo::platform::native_backend_kind();
}

}  // namespace

int lumo_main(const std::vector<std::string>& args) {
  using namespace lumo::tray;
  auto made = lumo::platform::make_backend(chosen_backend_kind());
  if (!made.ok()) {
    std::fprintf(stderr, "Brivan Lumo: %s\n", made.error().to_string_alternate().c_str());
    return 1;
  }
  // Never destroyed: threads left behind at exit may still use a facility.
  auto& backend = *new lumo::platform::Backend(std::move(*made));
  auto& desktop = *backend.shell;
  auto& install = *backend.install;

  // Without them every path would be relative to wherever lumo was started.
  if (auto folders = check_user_folders(install); !folders.ok()) {
    desktop.message_box(lumo::platform::BoxStyle::kError, "Brivan Lumo",
                        "Não consegui encontrar as pastas deste usuário:\n" + folders.error().to_string_alternate());
    return 1;
  }
  TrayServices services;
  services.desktop = &desktop;
  services.install = &install;
  services.make_shell = [&desktop] { return desktop.make_tray(); };
  services.spawn = backend.spawn;
  services.clock = &lumo::platform::real_clock();
  services.open = [&desktop](const std::string& target) { desktop.open_in_shell(target); };
  services.open_text = [&desktop](const std::string& file) { desktop.open_in_text_editor(file); };
  services.message_box = [&desktop](lumo::platform::BoxStyle style, const std::string& text) {
    return desktop.message_box(style, "Brivan Lumo", text);
  };
  services.error_box = [&desktop](const std::string& text) {
    desktop.message_box(lumo::platform::BoxStyle::kError, "Brivan Lumo", text);
  };

  std::optional<std::filesystem::path> exe;
  if (auto p = lumo::platform::current_executable(); p.ok()) exe = *p;
  switch (decide_role(args, exe, tray_paths().install_dir)) {
    case StartRole::kUninstall: return run_removal(services);
    case StartRole::kInstall: return run_installation(services, embedded_engine());
    case StartRole::kTray: break;
  }
  bool first_run = false;
  for (const auto& a : args) first_run = first_run || a == "--first-run";
  return run_tray(first_run, services);
}
