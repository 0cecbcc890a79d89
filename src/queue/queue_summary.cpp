#include "queue/queue_summary.h"

#include <fmt/format.h>

#include <system_error>

#include "core/text.h"
#include "platform/file_kind.h"
#include "spool/meeting_file.h"
#include "spool/pending.h"

namespace lumo {

namespace fs = std::filesystem;

QueueSummary summarize_queue(const fs::path& queue) {
  QueueSummary sum;
  std::error_code ec;
  fs::directory_iterator it(queue, ec);
  if (ec) return sum;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    std::error_code is_ec;
    // Counted as flush sees them: a link to a folder elsewhere is not a meeting of the queue.
    if (platform::file_kind_no_follow(folder) != platform::FileKind::kDirectory ||
        !fs::exists(folder / kMeetingRecordName, is_ec))
      continue;
    ++sum.meetings;
    // The uploader's own listing, so status never counts differently from what flush sends.
    for (const PendingItem& item : list_pending(folder)) {
      ++sum.pending_files;
      std::error_code size_ec;
      const auto size = fs::file_size(item.data_path, size_ec);
      if (!size_ec) sum.pending_bytes += size;
    }
  }
  return sum;
}

std::string queue_summary_line(const QueueSummary& summary) {
  return fmt::format("fila local: {} reunião(ões), {} arquivo(s) pendente(s), {}", summary.meetings,
                     summary.pending_files, size_text(summary.pending_bytes));
}

}  // namespace lumo
