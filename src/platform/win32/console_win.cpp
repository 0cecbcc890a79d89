#include <windows.h>
// windows.h first: the other system headers need its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform {

namespace {

std::atomic<Cancellation*> g_cancel{nullptr};
std::atomic<UINT> g_saved_output_cp{0};

// How long the end of a session is held back for the block in progress to be finished and
// committed; the system ends the process when it is done or when its own limit passes.
constexpr DWORD kSessionEndHoldMs = 20000;

void restore_output_cp() {
  if (const UINT cp = g_saved_output_cp.load()) SetConsoleOutputCP(cp);
}

// Runs on a thread the system creates for each event. Every event type (Ctrl+C, Ctrl+Break,
// close, log-off, shutdown) is a request to stop in order; reporting it handled keeps the
// default handler from ending the process. After close, log-off and shutdown the system ends
// the process as soon as the handler returns, so those hold until the engine has stopped
// (its exit ends this thread too).
BOOL WINAPI on_console_event(DWORD event) {
  if (Cancellation* c = g_cancel.load()) c->request();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(kSessionEndHoldMs);
  }
  return TRUE;
}

}  // namespace

std::vector<std::string> process_arguments(int argc, char** argv) {
  // argv is in the ANSI code page and loses every character outside it; the wide command
  // line has the real text.
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wide == nullptr) {
    const Error e = win32::last_error("CommandLineToArgvW");
    std::fprintf(stderr, "aviso: %s; usando os argumentos no código de página ANSI\n",
                 e.to_string_alternate().c_str());
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 1; i < n; ++i) out.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

bool error_stream_is_terminal() {
  // GetConsoleMode succeeds only on a console handle; a redirected stream is a file or pipe.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<size_t> error_stream_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<size_t>(columns);
}

void prepare_console_output() {
  // The engine writes UTF-8 bytes; a console must show them as UTF-8. Without a console
  // (output redirected, detached) there is nothing to set.
  // The console is the user's: its code page is given back at exit.
  if (GetConsoleWindow() != nullptr || GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR) {
    const UINT previous = GetConsoleOutputCP();
    if (previous != 0 && previous != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      g_saved_output_cp.store(previous);
      std::atexit(restore_output_cp);
    }
  }
  // Texts carry their own "\n" and "\r"; the C runtime's text mode would turn "\n" into
  // "\r\n" and make pipes and files differ from what the engine printed.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool install_console_control_handler(Cancellation& cancel) {
  g_cancel.store(&cancel);
  return SetConsoleCtrlHandler(on_console_event, TRUE) != FALSE;
}

}  // namespace lumo::platform
