#pragma once
// The live progress line `flush` shows on a terminal while it sends one meeting: the
// meeting's title, files and bytes sent of the folder's total, the rate, and while the
// uploader backs off, the seconds to its next attempt. The line is redrawn in place ("\r")
// every 250 ms; every other text written through console() first erases it, then it is drawn
// again below, so messages never end up inside it. Not for a log: callers use it only when
// standard error is a terminal.
//
// Threads: made and destroyed on the flush thread; a worker of its own redraws the line.
// Destruction stops the worker and erases the line.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/console.h"
#include "core/worker.h"
#include "platform/clock.h"
#include "queue/upload_stats.h"

namespace lumo {

struct FlushTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// The progress text; `retry_in_s` > 0 while a retry is waited for, `rate_bytes_per_s` < 0
// when no rate is known yet. Cut to `columns` characters.
std::string flush_progress_text(const std::string& title, const FlushTotals& totals, uint64_t files_sent,
                                uint64_t bytes_sent, double rate_bytes_per_s, int64_t retry_in_s,
                                size_t columns = 79);

class FlushProgress {
 public:
  FlushProgress(Console& terminal, std::string title, FlushTotals totals, const UploadStats& stats,
                platform::Clock& clock);
  ~FlushProgress();
  FlushProgress(const FlushProgress&) = delete;
  FlushProgress& operator=(const FlushProgress&) = delete;

  // Where the upload writes while the line is shown.
  Console& console();

 private:
  class LineConsole;
  std::shared_ptr<LineConsole> line_;
  std::unique_ptr<Worker<Unit>> painter_;
};

}  // namespace lumo
