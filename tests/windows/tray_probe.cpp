// What Explorer and the user do to the tray from outside, for the Wine tray test:
//   tray_probe delete-icon       removes lumo's notification icon (as a crashed Explorer loses it)
//   tray_probe taskbar-created   broadcasts the registered "TaskbarCreated" message
//   tray_probe menu-keys K...    posts key presses (virtual-key codes) to the open popup menu
// Prints one line with the outcome; exits 1 when the window it needs is not there.

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

HWND wait_for_window(const wchar_t* cls) {
  for (int i = 0; i < 100; ++i) {
    if (HWND hwnd = FindWindowW(cls, nullptr)) return hwnd;
    Sleep(100);
  }
  return nullptr;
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
  std::printf("unknown command %s\n", cmd);
  return 2;
}
