#pragma once
// Connecting this computer to an account from the tray: runs the engine's `login` hidden,
// reads its output for the code and the verification address, opens the address in the
// browser, and reports the outcome with a balloon and a log line.
//
// Threads: start() and cancel() are called on the entry thread. Each pairing has its own
// thread (reads standard output, owns the outcome) and an error-reader thread (reads standard
// error to the end, so the engine never blocks on a full pipe). The process is held behind
// its own mutex so that cancel() can kill it while the pairing thread reads.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/worker.h"
#include "platform/child_process.h"
#include "platform/tray_shell.h"
#include "tray/supervisor.h"
#include "tray/tray_paths.h"
#include "tray/tray_state.h"

namespace lumo::tray {

struct LoginLine {
  enum Kind { kOther = 0, kCode, kOpen } kind = kOther;
  std::string value;  // the code, trimmed; or the address ("" when the line names none)
};
// One line of `login`'s standard output.
LoginLine parse_login_line(std::string_view line);

// The address the shell may open for a verification address from the engine: only http:// or
// https:// addresses are opened as given; anything else (empty, a program, a local file)
// becomes the web app address.
std::string verification_target(std::string_view address);

// The failure message from `login`'s standard error: the first line that starts with
// "Error", or else contains "expirou" or "não consegui", with every "Error: " removed; ""
// when none does.
std::string pairing_failure_message(std::string_view stderr_text);

// Reads a pipe as lines (8 KiB buffered). A read error, the end of the stream or a line that
// is not UTF-8 ends it. Lines longer than `max_line` bytes are cut there (the rest of the
// line is skipped) so a runaway child cannot exhaust memory.
class LineReader {
 public:
  explicit LineReader(platform::PipeReader& pipe, size_t max_line = 64 * 1024) : pipe_(pipe), max_line_(max_line) {}
  // The next line without its "\n" / "\r\n"; false at the end.
  bool next(std::string& line);

 private:
  bool fill();
  platform::PipeReader& pipe_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
};

struct PairingServices {
  TrayPaths paths;
  std::shared_ptr<TrayShared> shared;
  std::shared_ptr<platform::TrayShell> shell;
  SpawnFn spawn;
  std::function<void(const std::string&)> open;
  std::function<void(const std::string&)> error_box;
};

class Pairing {
 public:
  explicit Pairing(PairingServices deps);
  ~Pairing();
  // Starts a pairing unless one runs or the tray is quitting. False when its thread could not
  // be created.
  bool start();
  // Kills a running pairing's engine; the pairing then ends as a failure. An engine started
  // after quit_requested is set is killed as soon as it is held.
  void cancel();
  // Waits for the current pairing thread (tests).
  bool join_for(std::chrono::milliseconds limit);

 private:
  struct Shared;
  static void run(const std::shared_ptr<Shared>& s);
  std::shared_ptr<Shared> s_;
  std::unique_ptr<Worker<Unit>> thread_;
};

}  // namespace lumo::tray
