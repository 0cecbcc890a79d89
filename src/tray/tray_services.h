#pragma once
// The platform objects and actions the tray works through — installer, uninstaller and
// resident tray alike — chosen once by the entry point. Modules of the tray call the shell
// through these, never through the backend themselves. Everything referenced lives for the
// whole process.

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/install_system.h"
#include "platform/tray_shell.h"
#include "tray/supervisor.h"

namespace lumo::tray {

struct TrayServices {
  platform::DesktopShell* desktop = nullptr;  // the tray window itself: made, found, asked to close
  platform::InstallSystem* install = nullptr;  // known folders, registry, the single-instance lock
  std::function<std::unique_ptr<platform::TrayShell>()> make_shell;
  SpawnFn spawn;
  // Opens a web address or a folder the way the user's shell does.
  std::function<void(const std::string&)> open;
  // Opens a text file in the user's editor.
  std::function<void(const std::string&)> open_text;
  // A box captioned "Brivan Lumo"; returns the user's answer.
  std::function<platform::BoxAnswer(platform::BoxStyle, const std::string&)> message_box;
  // An error box captioned "Brivan Lumo".
  std::function<void(const std::string&)> error_box;
  platform::Clock* clock = nullptr;  // the supervisor's limits and pauses; process-lived
};

}  // namespace lumo::tray
