#pragma once
// What the user sees of a TrayState: the icon's picture and tooltip, and the popup menu.
// Pure functions of a copy of the state.

#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_shell.h"
#include "tray/tray_state.h"

namespace lumo::tray {

// Menu command identifiers.
enum MenuCommand : int {
  kCmdOpenWebApp = 10,
  kCmdConnect = 11,  // connect, or cancel a running pairing
  kCmdPause = 12,
  kCmdQuit = 13,
  kCmdViewLog = 14,
  kCmdToggleLocalCopy = 15,
  kCmdOpenCopies = 16,
};

// Shell limits in UTF-16 code units.
inline constexpr size_t kTooltipUnits = 127;
inline constexpr size_t kBalloonTitleUnits = 63;
inline constexpr size_t kBalloonTextUnits = 255;

// The longest prefix of `text` that fits in `units` UTF-16 code units, never splitting a
// character (a character outside the BMP takes two units). Invalid bytes count as one unit.
std::string cut_utf16(std::string_view text, size_t units);

struct IconLook {
  platform::TrayPicture picture = platform::TrayPicture::kNormal;
  std::string tooltip;  // already cut to the tooltip limit
};
IconLook icon_look(const TrayState& s);

std::vector<platform::MenuEntry> build_menu(const TrayState& s, bool local_copy);

}  // namespace lumo::tray
