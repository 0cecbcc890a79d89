#include "queue/flush_progress.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/text.h"
#include "core/utf8.h"

namespace lumo {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Small queues are common (a short meeting, a few frames): below a megabyte the line counts
// in B or KB, where size_text would show 0,0 MB.
std::string amount_text(uint64_t bytes) {
  if (bytes >= 1024 * 1024) return size_text(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  std::string s = fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

}  // namespace

std::string flush_progress_text(const std::string& title, const FlushTotals& totals, uint64_t files_sent,
                                uint64_t bytes_sent, double rate_bytes_per_s, int64_t retry_in_s, size_t columns) {
  std::string tail = fmt::format(": {}/{} arquivos · {} de {}", files_sent, totals.files, amount_text(bytes_sent),
                                 amount_text(totals.bytes));
  if (retry_in_s > 0) {
    tail += fmt::format(" · nova tentativa em {} s", retry_in_s);
  } else if (rate_bytes_per_s >= 0) {
    tail += fmt::format(" · {}/s", amount_text(static_cast<uint64_t>(std::llround(rate_bytes_per_s))));
  }
  // The title gives way first: the figures are what the line is for.
  const size_t tail_chars = char_count(tail);
  const size_t room = columns > tail_chars + 1 ? columns - tail_chars : 1;
  std::string shown = utf8_prefix(title, room);
  if (char_count(title) > room) shown = utf8_prefix(title, room - 1) + "…";
  return utf8_prefix(shown + tail, columns);
}

// Keeps the line at the bottom: a text written through it erases the line, goes to the
// terminal, and the line is drawn again after it.
class FlushProgress::LineConsole final : public Console {
 public:
  explicit LineConsole(Console& terminal) : terminal_(terminal) {}

  void show(const std::string& line) {
    std::lock_guard lock(mu_);
    if (closed_ || (line == line_ && shown_chars_ > 0)) return;
    std::string text = "\r" + line;
    const size_t now = char_count(line);
    if (now < shown_chars_) text += std::string(shown_chars_ - now, ' ') + "\r" + line;
    terminal_.err(text);
    shown_chars_ = now;
    line_ = line;
  }

  void close() {
    std::lock_guard lock(mu_);
    erase();
    closed_ = true;
  }

 protected:
  void write(ConsoleStream stream, std::string_view text) override {
    std::lock_guard lock(mu_);
    erase();
    if (stream == ConsoleStream::kOut) {
      terminal_.out(text);
    } else {
      terminal_.err(text);
    }
    if (!closed_ && !line_.empty()) {
      terminal_.err(line_);
      shown_chars_ = char_count(line_);
    }
  }

 private:
  void erase() {
    if (shown_chars_ == 0) return;
    terminal_.err("\r" + std::string(shown_chars_, ' ') + "\r");
    shown_chars_ = 0;
  }

  Console& terminal_;
  std::mutex mu_;
  std::string line_;
  size_t shown_chars_ = 0;
  bool closed_ = false;
};

FlushProgress::FlushProgress(Console& terminal, std::string title, FlushTotals totals, const UploadStats& stats,
                             platform::Clock& clock)
    : line_(std::make_shared<LineConsole>(terminal)) {
  // The destructor joins the painter before the caller's stats and clock go, so it may read
  // them by reference; the line it draws on is shared.
  auto painter = Worker<Unit>::start(
      "progresso", [line = line_, title = std::move(title), totals, &stats, &clock](std::stop_token stop) {
        const int64_t started = clock.ticks_100ns();
        while (!stop.stop_requested()) {
          const int64_t now = clock.ticks_100ns();
          const uint64_t bytes = stats.bytes_sent.load();
          const double elapsed_s = static_cast<double>(now - started) / kTicksPerSecond;
          const double rate = elapsed_s >= 1.0 ? static_cast<double>(bytes) / elapsed_s : -1.0;
          const int64_t retry_at = stats.retry_at_ticks.load();
          const int64_t retry_in_s = retry_at > now ? (retry_at - now + kTicksPerSecond - 1) / kTicksPerSecond : 0;
          line->show(flush_progress_text(title, totals, stats.files_sent.load(), bytes, rate, retry_in_s));
          (void)sleep_unless_stopped(stop, std::chrono::milliseconds(250));
        }
        return Result<Unit>(Unit{});
      });
  if (painter.ok()) painter_ = std::move(*painter);
}

FlushProgress::~FlushProgress() {
  if (painter_) {
    painter_->request_stop();
    painter_->join();
  }
  line_->close();
}

Console& FlushProgress::console() { return *line_; }

}  // namespace lumo
