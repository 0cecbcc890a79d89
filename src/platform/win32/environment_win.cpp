#include <windows.h>

#include <string>

#include "platform/environment.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform {

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring key = win32::widen(name);
  if (key.empty() || key.find(L'=') != std::wstring::npos) return std::nullopt;
  std::wstring value(64, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to the empty string".
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    // Too small: n is the size needed, terminator included. The value may change between
    // calls, hence the retry.
    value.assign(n, L'\0');
  }
  return std::nullopt;
}

}  // namespace lumo::platform
