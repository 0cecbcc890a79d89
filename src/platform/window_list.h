#pragma once
// Window list facility: the visible top-level windows that have a title (Windows:
// EnumWindows + IsWindowVisible + GetWindowTextW + GetWindowThreadProcessId), and the
// current title of one window by handle.
//
// Titles are read into 512 UTF-16 units and converted to UTF-8 with invalid units replaced.
// A handle is an opaque number (an HWND's value on Windows); it may go stale at any time,
// which only makes its title empty. Any thread may call.

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::platform {

using WindowHandle = uint64_t;

// The window the user picks in the desktop's own dialog, where the desktop lets no program
// list the others' windows (Wayland). Only a source that offers it gives it out; only the
// capture of such a desktop accepts it.
constexpr WindowHandle kPickedWindow = ~WindowHandle{0};

struct WindowInfo {
  WindowHandle handle = 0;
  uint32_t owner_pid = 0;
  std::string title;  // never empty in a listing

  bool operator==(const WindowInfo&) const = default;
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // Visible top-level windows with a non-empty title, in the system's enumeration order
  // (top of the z-order first on Windows). A failed enumeration gives what was gathered.
  virtual std::vector<WindowInfo> visible_windows() = 0;
  // The window's current title; empty when the window has none or no longer exists.
  virtual std::string window_title(WindowHandle handle) = 0;
  // Whether the desktop lets the user pick a window for capture in its own dialog
  // (kPickedWindow) where the listing cannot show it.
  virtual bool offers_picked_window() { return false; }
};

}  // namespace lumo::platform
