#pragma once
// Where a program's texts go: results on `out`, progress, warnings and notices on `err`.
//
// Each call writes one whole text and flushes it before returning, under one lock shared by
// both streams, so texts written by different threads never interleave (not even when both
// streams end up in the same file) and a reader on a pipe sees every line as it is written.
// Any thread may call. The program builds one console at its start and hands references to
// it; it must outlive every thread that prints, including threads left behind at exit.

#include <cstdio>
#include <mutex>
#include <string_view>

namespace lumo {

enum class ConsoleStream { kOut = 1, kErr };

class Console {
 public:
  virtual ~Console() = default;

  void out(std::string_view text) { write_whole(ConsoleStream::kOut, text); }
  void err(std::string_view text) { write_whole(ConsoleStream::kErr, text); }

 protected:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes all of `text` to `stream` and flushes it. Called with the console's lock held.
  virtual void write(ConsoleStream stream, std::string_view text) = 0;

 private:
  void write_whole(ConsoleStream stream, std::string_view text);

  std::mutex mutex_;
};

// A console over two C streams: by default the process's standard output and error.
class StdioConsole final : public Console {
 public:
  StdioConsole();
  // The streams must stay open for the console's whole life.
  StdioConsole(std::FILE* out, std::FILE* err);

 protected:
  void write(ConsoleStream stream, std::string_view text) override;

 private:
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace lumo
