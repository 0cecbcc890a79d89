#pragma once
// The console of the tests: keeps every text written, per stream, in the order written.
// Thread-safe; the accessors return copies.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.h"

namespace lumo::testing {

class CapturingConsole : public Console {
 public:
  // Everything written to the stream so far, concatenated.
  std::string out_text() const { return joined(ConsoleStream::kOut); }
  std::string err_text() const { return joined(ConsoleStream::kErr); }
  // Each text written to the stream, one element per call.
  std::vector<std::string> out_texts() const { return texts(ConsoleStream::kOut); }
  std::vector<std::string> err_texts() const { return texts(ConsoleStream::kErr); }
  // Forgets everything written so far, on both streams.
  void clear() {
    std::lock_guard lock(mutex_);
    out_.clear();
    err_.clear();
  }

 protected:
  void write(ConsoleStream stream, std::string_view text) override {
    std::lock_guard lock(mutex_);
    (stream == ConsoleStream::kOut ? out_ : err_).emplace_back(text);
  }

 private:
  std::vector<std::string> texts(ConsoleStream stream) const {
    std::lock_guard lock(mutex_);
    return stream == ConsoleStream::kOut ? out_ : err_;
  }
  std::string joined(ConsoleStream stream) const {
    std::string all;
    for (const auto& t : texts(stream)) all += t;
    return all;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

}  // namespace lumo::testing
