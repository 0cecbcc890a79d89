#pragma once
// Where the queue's messages go. The engine prints to its standard streams; tests capture the
// texts. Each call writes one complete message.

#include <functional>
#include <string_view>

namespace lumo {

struct ConsoleOutput {
  std::function<void(std::string_view)> out;  // results (the "reunião enviada" lines)
  std::function<void(std::string_view)> err;  // progress, warnings, retry notices

  // Standard output and standard error, flushed after every message.
  static ConsoleOutput stdio();
};

}  // namespace lumo
