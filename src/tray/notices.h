#pragma once
// Balloons and refreshes as every tray thread sends them: texts cut to the shell's limits.

#include <string>

#include "platform/tray_shell.h"
#include "tray/presentation.h"

namespace lumo::tray {

inline void show_balloon(platform::TrayShell& shell, const std::string& title, const std::string& text) {
  shell.show_balloon(cut_utf16(title, kBalloonTitleUnits), cut_utf16(text, kBalloonTextUnits));
}

inline void post_refresh(platform::TrayShell& shell) { shell.post(platform::TrayPost::kRefresh); }

}  // namespace lumo::tray
