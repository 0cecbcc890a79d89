// A GUI-subsystem entry: no console window; arguments arrive as UTF-16.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/win32_util.h"

int lumo_main(const std::vector<std::string>& args);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::string> args;
  for (int i = 1; i < __argc; ++i) args.push_back(lumo::platform::win32::narrow(__wargv[i]));
  return lumo_main(args);
}
