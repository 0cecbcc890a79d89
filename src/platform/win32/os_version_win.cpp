/*
 * Reads the Windows build number as text from the CurrentBuild registry value under
 * HKEY_LOCAL_MACHINE.
 */
#include <windows.h>

#include "platform/win32/win32_parts.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform::win32 {

Result<std::string> read_current_build() {
  wchar_t buf[128] = {};  // 256 bytes
  DWORD size = sizeof(buf);
  const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                      L"CurrentBuild", RRF_RT_REG_SZ, nullptr, buf, &size);
  if (status != ERROR_SUCCESS) return win32::win32_error("", static_cast<DWORD>(status));
  // size comes back in bytes, terminator included, so "22631" gives 12 bytes and 6 units; the
  // clamp and the cut at the first NUL leave 5.
  const size_t units = std::min<size_t>(size / sizeof(wchar_t), std::size(buf));
  std::wstring_view text(buf, units);
  text = text.substr(0, text.find(L'\0'));
  return win32::narrow(text);
}

}  // namespace lumo::platform::win32
