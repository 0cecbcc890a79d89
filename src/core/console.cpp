/*
 * Console writes are serialised through the base class's single mutex, and the stdio subclass
 * picks the C stream and flushes it right after writing.
 */
#include "core/console.h"

namespace lumo {

void Console::write_whole(ConsoleStream stream, std::string_view text) {
  std::lock_guard lock(mutex_);
  write(stream, text);
}

StdioConsole::StdioConsole() : StdioConsole(stdout, stderr) {}

StdioConsole::StdioConsole(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

void StdioConsole::write(ConsoleStream stream, std::string_view text) {
  std::FILE* f = stream == ConsoleStream::kOut ? out_ : err_;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace lumo
