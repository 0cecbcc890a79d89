#pragma once
// Tray shell facility: the hidden tray window (class BrivanLumoTray) with its notification
// icon, balloons and popup menu, the message queue other threads use to reach that window,
// message boxes and "open in the shell".
//
// Windows: Shell_NotifyIconW, TrackPopupMenu, MessageBoxW, ShellExecuteW. sim: every event
// is a JSON line in `tray-journal.jsonl` of the simulated desktop, and clicks, menu choices
// and message-box answers are read from `tray-input.jsonl` there (docs/sim-desktop.md).
//
// Texts are UTF-8; the caller cuts them to the shell's limits (cut_utf16 in the tray core).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace lumo::platform {

// The icon resources of the tray executable.
enum class TrayPicture { kNormal = 1, kRecording = 2, kGrey = 3 };

struct MenuEntry {
  int id = 0;  // 0: a status line (always disabled) or a separator
  std::string text;
  bool separator = false;
  bool checked = false;
};

enum class BoxStyle { kError = 1, kInformation, kQuestionYesNo };
enum class BoxAnswer { kOk = 1, kYes = 6, kNo = 7 };

// What the window procedure hands to the tray's handler.
enum class TrayEvent {
  kMenu = 1,          // right click / context menu on the icon
  kPrimary,           // left click or double click on the icon
  kBalloonClick,      // click on a balloon
  kRefresh,           // refresh message (WM_APP+2)
  kCloseRequest,      // close request message (WM_APP+3)
  kTaskbarCreated,    // the taskbar was (re)created: add the icon again
  kIconAddFailed,     // the shell refused the icon; the shell keeps trying (reported once)
  kEndSession,        // the user's session is ending: the process may be ended on return
};

// Messages other threads post to the window.
enum class TrayPost { kRefresh = 1, kCloseRequest, kClose };

class TrayShell {
 public:
  virtual ~TrayShell() = default;

  // Entry thread, once: creates the hidden window. After this, posts and balloons from other
  // threads reach it.
  virtual Status create_window() = 0;
  // Entry thread: adds the icon (add) or changes its picture and tooltip.
  virtual void set_icon(bool add, TrayPicture picture, const std::string& tooltip) = 0;
  virtual void remove_icon() = 0;
  // Any thread; nothing happens before the window exists. Failures are ignored.
  virtual void show_balloon(const std::string& title, const std::string& text) = 0;
  // Any thread; nothing happens before the window exists. kClose closes the window, which
  // ends the message loop.
  virtual void post(TrayPost message) = 0;
  // Entry thread: shows the menu at the cursor; the chosen id, 0 when nothing was chosen.
  virtual int popup_menu(const std::vector<MenuEntry>& items) = 0;
  // Entry thread: runs the message loop, calling `handler` for each event, until the window
  // has been closed.
  virtual void run_message_loop(const std::function<void(TrayEvent)>& handler) = 0;
};

// The desktop's shell around the tray: the tray window itself, boxes, and opening things.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // A new tray window (not created yet: the entry thread calls create_window).
  virtual std::unique_ptr<TrayShell> make_tray() = 0;

  // Without a window (installer, uninstaller, error boxes from any thread): a modal box with
  // no owner, caption and text as given. Blocks until answered.
  virtual BoxAnswer message_box(BoxStyle style, const std::string& caption, const std::string& text) = 0;

  // Opens a web address or a folder with the shell's default handler; failures are ignored.
  virtual void open_in_shell(const std::string& target) = 0;

  // Opens a text file in the system's text editor (a normal window, not waited for).
  virtual void open_in_text_editor(const std::string& path) = 0;

  // Whether a tray window of this product exists (in any process of this user).
  virtual bool tray_window_exists() = 0;
  // Posts the close request message to that window, when there is one.
  virtual void post_close_request_to_tray_window() = 0;
};

}  // namespace lumo::platform
