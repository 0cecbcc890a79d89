// The tray shell on Windows: a hidden message-only-style window (never shown) owning one
// notification icon, balloons through that icon, popup menus, message boxes and ShellExecuteW.

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwchar>

#include "platform/tray_shell.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {
namespace {

using win32::widen;

constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kRefreshMessage = WM_APP + 2;
constexpr UINT kCloseRequestMessage = WM_APP + 3;
constexpr UINT kIconAddFailedMessage = WM_APP + 4;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kAddRetryTimer = 1;
constexpr UINT kFirstRetryDelayMs = 1000;
constexpr UINT kLongestRetryDelayMs = 30000;
constexpr wchar_t kClassName[] = L"BrivanLumoTray";

template <size_t N>
void copy_text(wchar_t (&dst)[N], const std::string& utf8) {
  const std::wstring w = widen(utf8);
  const size_t n = std::min(w.size(), N - 1);
  std::wmemcpy(dst, w.data(), n);
  dst[n] = L'\0';
}

class WinTrayShell final : public TrayShell {
 public:
  WinTrayShell() {
    // Test hook: the first NIM_ADDs fail as they do at logon before Explorer's tray exists.
    if (const char* n = std::getenv("LUMO_TEST_ICON_ADD_FAILURES")) forced_add_failures_ = std::atoi(n);
    const int cx = GetSystemMetrics(SM_CXSMICON);
    const int cy = GetSystemMetrics(SM_CYSMICON);
    // Loaded once and kept: updates come every second and never load new handles.
    for (int i = 0; i < 3; ++i) {
      icons_[i] = static_cast<HICON>(
          LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(i + 1), IMAGE_ICON, cx, cy, 0));
    }
    // A large-icon balloon shows the picture at the large size: the resource's own 32 or
    // 48 px frame, not the small one scaled up.
    balloon_icon_ = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                  GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  }

  Status create_window() override {
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinTrayShell::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = icons_[0];
    wc.hIconSm = icons_[0];
    wc.lpszClassName = kClassName;
    if (RegisterClassExW(&wc) == 0) return win32::last_error("RegisterClassExW");
    HWND hwnd = CreateWindowExW(0, kClassName, L"Brivan Lumo", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
    if (hwnd == nullptr) return win32::last_error("CreateWindowExW");
    hwnd_ = hwnd;
    return ok_status();
  }

  void set_icon(bool add, TrayPicture picture, const std::string& tooltip) override {
    if (hwnd_ == nullptr) return;
    picture_ = picture;
    tooltip_ = tooltip;
    if (add) {
      KillTimer(hwnd_, kAddRetryTimer);
      retry_delay_ms_ = 0;
      try_add();
    } else if (icon_added_) {
      NOTIFYICONDATAW nid = icon_data();
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
  }

  void remove_icon() override {
    HWND hwnd = hwnd_;
    if (hwnd == nullptr) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void show_balloon(const std::string& title, const std::string& text) override {
    HWND hwnd = hwnd_;
    if (hwnd == nullptr) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_INFO;
    copy_text(nid.szInfoTitle, title);
    copy_text(nid.szInfo, text);
    nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    nid.hBalloonIcon = balloon_icon_ != nullptr ? balloon_icon_ : icons_[0];
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void post(TrayPost message) override {
    HWND hwnd = hwnd_;
    if (hwnd == nullptr) return;
    const UINT msg = message == TrayPost::kRefresh ? kRefreshMessage
                     : message == TrayPost::kCloseRequest ? kCloseRequestMessage
                                                          : WM_CLOSE;
    PostMessageW(hwnd, msg, 0, 0);
  }

  int popup_menu(const std::vector<MenuEntry>& items) override {
    HWND hwnd = hwnd_;
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return 0;
    in_menu_ = true;
    for (const auto& item : items) {
      if (item.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING;
      if (item.id == 0) flags |= MF_GRAYED;
      if (item.checked) flags |= MF_CHECKED;
      AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.id), widen(item.text).c_str());
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(hwnd);
    const int chosen = static_cast<int>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    in_menu_ = false;
    return chosen;
  }

  void run_message_loop(const std::function<void(TrayEvent)>& handler) override {
    handler_ = &handler;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    handler_ = nullptr;
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTrayShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      if (auto handled = self->on_message(hwnd, msg, wp, lp)) return *handled;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  std::optional<LRESULT> on_message(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto deliver = [&](TrayEvent e) {
      if (handler_ != nullptr) (*handler_)(e);
      return LRESULT{0};
    };
    if (msg == WM_DESTROY) {
      hwnd_ = nullptr;
      PostQuitMessage(0);
      return 0;
    }
    if (msg == kCallbackMessage) {
      // A version-4 icon reports a right click as both WM_RBUTTONUP and WM_CONTEXTMENU, and a
      // left click as NIN_SELECT on every release (a double click also as WM_LBUTTONDBLCLK):
      // one message per gesture is taken, the other spellings are ignored.
      switch (LOWORD(lp)) {
        case WM_CONTEXTMENU: return version4_ ? menu_gesture(deliver) : 0;
        case WM_RBUTTONUP: return version4_ ? 0 : menu_gesture(deliver);
        case NIN_SELECT:
        case NIN_KEYSELECT: return version4_ ? primary_gesture(deliver) : 0;
        case WM_LBUTTONUP: return version4_ ? 0 : primary_gesture(deliver);
        case NIN_BALLOONUSERCLICK: return deliver(TrayEvent::kBalloonClick);
        default: return 0;
      }
    }
    if (msg == WM_TIMER && static_cast<UINT_PTR>(wp) == kAddRetryTimer) {
      KillTimer(hwnd, kAddRetryTimer);
      if (!icon_added_) try_add();
      return 0;
    }
    if (msg == kIconAddFailedMessage) return deliver(TrayEvent::kIconAddFailed);
    // Allowed at once; the work happens on WM_ENDSESSION, when the session really ends.
    if (msg == WM_QUERYENDSESSION) return TRUE;
    if (msg == WM_ENDSESSION) {
      if (wp != FALSE) {
        // The process may be ended as soon as this returns. While the handler finishes the
        // recording, Windows shows this reason on its "programs still running" screen.
        ShutdownBlockReasonCreate(hwnd, L"Salvando a gravação da reunião");
        deliver(TrayEvent::kEndSession);
        ShutdownBlockReasonDestroy(hwnd);
      }
      return 0;
    }
    if (msg == kRefreshMessage) return deliver(TrayEvent::kRefresh);
    if (msg == kCloseRequestMessage) return deliver(TrayEvent::kCloseRequest);
    if (taskbar_created_ != 0 && msg == taskbar_created_) return deliver(TrayEvent::kTaskbarCreated);
    return std::nullopt;
  }

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    // Without NIF_SHOWTIP a version-4 icon shows no standard tooltip at all.
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kCallbackMessage;
    nid.hIcon = icons_[static_cast<int>(picture_) - 1];
    copy_text(nid.szTip, tooltip_);
    return nid;
  }

  // At logon the shell's tray may not exist yet and "TaskbarCreated" may never come for this
  // window, so a refused add is tried again on a timer, each wait twice the last (at most
  // 30 s), until it is taken. The first refusal is reported to the handler once.
  void try_add() {
    HWND hwnd = hwnd_;
    NOTIFYICONDATAW nid = icon_data();
    bool added = false;
    if (forced_add_failures_ > 0) {
      --forced_add_failures_;
    } else {
      // An icon the shell kept (a "TaskbarCreated" after a display change) refuses NIM_ADD
      // but takes NIM_MODIFY.
      added = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE || Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    }
    icon_added_ = added;
    if (added) {
      retry_delay_ms_ = 0;
      nid.uVersion = NOTIFYICON_VERSION_4;
      version4_ = Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
      return;
    }
    if (!add_failure_reported_) {
      add_failure_reported_ = true;
      PostMessageW(hwnd, kIconAddFailedMessage, 0, 0);
    }
    retry_delay_ms_ = retry_delay_ms_ == 0 ? kFirstRetryDelayMs : std::min(retry_delay_ms_ * 2, kLongestRetryDelayMs);
    SetTimer(hwnd, kAddRetryTimer, retry_delay_ms_, nullptr);
  }

  template <typename Deliver>
  LRESULT menu_gesture(Deliver& deliver) {
    // TrackPopupMenu runs its own message loop: a click arriving meanwhile must not open a
    // second menu inside the first.
    if (in_menu_) return 0;
    return deliver(TrayEvent::kMenu);
  }

  template <typename Deliver>
  LRESULT primary_gesture(Deliver& deliver) {
    // The second release of a double click is the same gesture. Measured from the end of the
    // action, so a click queued behind a slow action is not taken as a new one.
    if (primary_done_ && GetTickCount() - last_primary_ms_ < GetDoubleClickTime()) return 0;
    deliver(TrayEvent::kPrimary);
    primary_done_ = true;
    last_primary_ms_ = GetTickCount();
    return 0;
  }

  std::atomic<HWND> hwnd_{nullptr};
  HICON icons_[3] = {};
  HICON balloon_icon_ = nullptr;
  // Entry thread only, like set_icon and the window procedure.
  TrayPicture picture_ = TrayPicture::kNormal;
  std::string tooltip_;
  bool icon_added_ = false;
  bool version4_ = false;
  bool add_failure_reported_ = false;
  int forced_add_failures_ = 0;
  UINT retry_delay_ms_ = 0;
  bool in_menu_ = false;
  bool primary_done_ = false;
  DWORD last_primary_ms_ = 0;
  UINT taskbar_created_ = 0;
  const std::function<void(TrayEvent)>* handler_ = nullptr;
};

}  // namespace

namespace win32 {

std::unique_ptr<TrayShell> make_tray_shell() { return std::make_unique<WinTrayShell>(); }

BoxAnswer message_box(BoxStyle style, const std::string& caption, const std::string& text) {
  UINT flags = MB_ICONERROR;
  if (style == BoxStyle::kInformation) flags = MB_ICONINFORMATION;
  if (style == BoxStyle::kQuestionYesNo) flags = MB_YESNO | MB_ICONQUESTION;
  const int r = MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), flags);
  if (r == IDYES) return BoxAnswer::kYes;
  if (r == IDNO) return BoxAnswer::kNo;
  return BoxAnswer::kOk;
}

void open_in_shell(const std::string& target) {
  ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void open_in_text_editor(const std::string& path) {
  std::wstring cmd = L"notepad \"" + widen(path) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

bool tray_window_exists() { return FindWindowW(kClassName, nullptr) != nullptr; }

void post_close_request_to_tray_window() {
  if (HWND hwnd = FindWindowW(kClassName, nullptr)) PostMessageW(hwnd, kCloseRequestMessage, 0, 0);
}

}  // namespace win32

}  // namespace lumo::platform
