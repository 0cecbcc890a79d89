// A GUI-subsystem entry: no console window; arguments arrive as UTF-16.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "platform/win32/win32_parts.h"
#include "platform/win32/win32_util.h"

int lumo_main(const std::vector<std::string>& args);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before any window or box: the id is read when the first one is shown.
  SetCurrentProcessExplicitAppUserModelID(lumo::platform::win32::kAppUserModelId);
  std::vector<std::string> args;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; ++i) args.push_back(lumo::platform::win32::narrow(argv[i]));
    LocalFree(argv);
  }
  return lumo_main(args);
}
