#pragma once
// Child processes of the tray: the engine started hidden (no console window), standard input
// from the null device, output either into pipes the caller reads or appended to a file.
// Windows: CreateProcessW with CREATE_NO_WINDOW and inherited handles; POSIX: posix_spawn.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace lumo::platform {

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;               // UTF-8, without the program
  std::filesystem::path working_dir;           // empty: the caller's
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to the inherited ones
  enum class Output { kPipes = 1, kAppendToFile } output = Output::kPipes;
  // kAppendToFile: standard output and error both appended here; when the file cannot be
  // opened the output is discarded.
  std::filesystem::path output_file;
};

// One end of a pipe from the child. Owned by one reading thread.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Up to `size` bytes; 0 at the end of the stream; an error when the read failed.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // The exit code once the process has ended (nullopt while it runs). A process that cannot
  // be waited for reports -1.
  virtual std::optional<int> try_wait() = 0;
  // Waits without a limit; an error when the wait failed.
  virtual Result<int> wait() = 0;
  // Ends the process at once. Safe from any thread, also while another thread waits; errors
  // are ignored.
  virtual void kill() = 0;
  // The pipes of a kPipes child, each handed out once (null afterwards or for kAppendToFile).
  virtual std::unique_ptr<PipeReader> take_stdout() = 0;
  virtual std::unique_ptr<PipeReader> take_stderr() = 0;
};

// Starts a hidden child. The error's message is the system's text for the failure.
Result<std::unique_ptr<ChildProcess>> spawn_hidden(const ChildSpec& spec);

// Starts a normal process, not waited for and not watched (the installed copy of the tray).
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace lumo::platform
