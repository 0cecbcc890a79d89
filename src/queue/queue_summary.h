#pragma once
// What the local queue holds, as `lumo-cap status` shows it.

#include <cstdint>
#include <filesystem>
#include <string>

namespace lumo {

struct QueueSummary {
  uint64_t meetings = 0;       // subfolders holding meeting.json
  uint64_t pending_files = 0;  // blocks and frames still to upload
  uint64_t pending_bytes = 0;
};
QueueSummary summarize_queue(const std::filesystem::path& queue);
// "fila local: N reunião(ões), M arquivo(s) pendente(s), X,Y MB"
std::string queue_summary_line(const QueueSummary& summary);

}  // namespace lumo
