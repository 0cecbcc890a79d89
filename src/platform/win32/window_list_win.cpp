#include <windows.h>

#include "platform/win32/win32_util.h"
#include "platform/window_list.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {

namespace {

constexpr int kTitleUnits = 512;

HWND to_hwnd(WindowHandle handle) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(handle)); }

std::string title_of(HWND hwnd) {
  wchar_t buf[kTitleUnits];
  const int n = GetWindowTextW(hwnd, buf, kTitleUnits);
  if (n <= 0) return {};
  return win32::narrow(std::wstring_view(buf, static_cast<size_t>(n)));
}

BOOL CALLBACK collect(HWND hwnd, LPARAM param) {
  auto& out = *reinterpret_cast<std::vector<WindowInfo>*>(param);
  if (!IsWindowVisible(hwnd)) return TRUE;
  std::string title = title_of(hwnd);
  if (title.empty()) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  out.push_back({static_cast<WindowHandle>(reinterpret_cast<uintptr_t>(hwnd)), pid, std::move(title)});
  return TRUE;
}

class Win32Windows final : public WindowSource {
 public:
  std::vector<WindowInfo> visible_windows() override {
    std::vector<WindowInfo> out;
    // The callback never stops the walk, so a FALSE here is the system's own failure; what
    // was gathered until then is still the best answer.
    EnumWindows(collect, reinterpret_cast<LPARAM>(&out));
    return out;
  }

  std::string window_title(WindowHandle handle) override {
    if (handle == 0) return {};
    return title_of(to_hwnd(handle));
  }
};

}  // namespace

namespace win32 {
std::unique_ptr<WindowSource> make_windows() { return std::make_unique<Win32Windows>(); }
}  // namespace win32

}  // namespace lumo::platform
