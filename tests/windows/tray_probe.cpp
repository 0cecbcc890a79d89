// What Explorer and the user do to the tray from outside, for the Wine tray test:
//   tray_probe delete-icon       removes lumo's notification icon (as a crashed Explorer loses it)
//   tray_probe taskbar-created   broadcasts the registered "TaskbarCreated" message
//   tray_probe menu-keys K...    posts key presses (virtual-key codes) to the open popup menu
//   tray_probe menus             lists the visible popup menu windows: "menus N" then one
//                                "x y width height" line each
//   tray_probe box-ok            presses OK on the open "Brivan Lumo" message box (a key sent
//                                from outside reaches it only while it has the focus)
//   tray_probe end-session       sends the tray window WM_QUERYENDSESSION then WM_ENDSESSION,
//                                as Windows does at log-off, and waits for both answers
// Prints one line with the outcome; exits 1 when the window it needs is not there.

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

HWND wait_for_window(const wchar_t* cls) {
  for (int i = 0; i < 100; ++i) {
    if (HWND hwnd = FindWindowW(cls, nullptr)) return hwnd;
    Sleep(100);
  }
  return nullptr;
}

BOOL CALLBACK collect_menu(HWND hwnd, LPARAM out) {
  wchar_t cls[16] = {};
  if (IsWindowVisible(hwnd) && GetClassNameW(hwnd, cls, 16) > 0 && std::wcscmp(cls, L"#32768") == 0) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    auto* lines = reinterpret_cast<std::string*>(out);
    char line[96];
    std::snprintf(line, sizeof line, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    lines->append(line);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("uso: tray_probe delete-icon | taskbar-created | menu-keys VK...");
    return 2;
  }
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "delete-icon") == 0) {
    HWND tray = FindWindowW(L"BrivanLumoTray", nullptr);
    if (tray == nullptr) {
      std::puts("no tray window");
      return 1;
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray;
    nid.uID = 1;
    const BOOL ok = Shell_NotifyIconW(NIM_DELETE, &nid);
    std::printf("delete-icon %d\n", ok ? 1 : 0);
    return ok ? 0 : 1;
  }
  if (std::strcmp(cmd, "taskbar-created") == 0) {
    const UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
    DWORD_PTR result = 0;
    const LRESULT sent = SendMessageTimeoutW(HWND_BROADCAST, msg, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    std::printf("taskbar-created %d\n", sent != 0 ? 1 : 0);
    return sent != 0 ? 0 : 1;
  }
  if (std::strcmp(cmd, "menu-keys") == 0) {
    HWND menu = wait_for_window(L"#32768");
    if (menu == nullptr) {
      std::puts("no popup menu");
      return 1;
    }
    for (int i = 2; i < argc; ++i) {
      const auto vk = static_cast<WPARAM>(std::strtoul(argv[i], nullptr, 0));
      PostMessageW(menu, WM_KEYDOWN, vk, 1);
      PostMessageW(menu, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
      Sleep(200);
    }
    std::puts("menu-keys 1");
    return 0;
  }
  if (std::strcmp(cmd, "menus") == 0) {
    std::string lines;
    EnumWindows(collect_menu, reinterpret_cast<LPARAM>(&lines));
    size_t n = 0;
    for (char c : lines) n += c == '\n' ? 1 : 0;
    std::printf("menus %zu\n%s", n, lines.c_str());
    return 0;
  }
  if (std::strcmp(cmd, "box-ok") == 0) {
    HWND box = FindWindowW(L"#32770", L"Brivan Lumo");
    if (box == nullptr) {
      std::puts("no box");
      return 1;
    }
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    std::puts("box-ok 1");
    return 0;
  }
  if (std::strcmp(cmd, "end-session") == 0) {
    HWND tray = FindWindowW(L"BrivanLumoTray", nullptr);
    if (tray == nullptr) {
      std::puts("no tray window");
      return 1;
    }
    DWORD_PTR query = 0;
    DWORD_PTR ended = 0;
    const LRESULT q = SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &query);
    const LRESULT e = SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 60000, &ended);
    std::printf("end-session query=%d answered=%d\n", q != 0 && query != 0 ? 1 : 0, e != 0 ? 1 : 0);
    return q != 0 && e != 0 ? 0 : 1;
  }
  std::printf("unknown command %s\n", cmd);
  return 2;
}
