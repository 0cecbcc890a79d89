/*
 * Builds the standard-stream ConsoleOutput: each message is written to stdout or stderr in one
 * call, then flushed.
 */
#include "queue/console_output.h"

#include <cstdio>

namespace lumo {

namespace {
void write_to(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

ConsoleOutput ConsoleOutput::stdio() {
  return {[](std::string_view t) { write_to(stdout, t); }, [](std::string_view t) { write_to(stderr, t); }};
}

}  // namespace lumo
