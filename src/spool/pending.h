#pragma once
// What of a meeting folder still waits for upload, oldest first.
//
// Blocks come from system/, mic/ and video/ (extension exactly ogg, wav or mp4), frames from
// frames/ (exactly jpg); a stem must be a decimal number that fits in 64 bits, with an
// optional leading '+'. Side files, temporary files (.part), refused files (.recusado),
// enviados/ and anything else are ignored. Producers rename finished files into place, so
// everything listed is complete.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spool/layout.h"

namespace lumo {

struct PendingItem {
  std::filesystem::path data_path;
  std::string track;                // "system", "mic", "video"; empty for a frame
  uint64_t number = 0;              // block number n, or the frame's milliseconds N
  uint64_t order_key = 0;           // (n - 1) * 30000 for a block, N for a frame

  bool is_frame() const { return track.empty(); }
  // The side file: data_path with extension .json.
  std::filesystem::path side_path() const { return spool::side_path_for(data_path); }
};

// The stem rule shared with the re-send lookup: digits only, optional leading '+', fits u64.
std::optional<uint64_t> parse_file_number(std::string_view stem);

// Sorted by order key; equal keys keep discovery order (system, mic, video, then frames).
// A folder that cannot be read contributes nothing. Only regular files in real folders are
// listed: a track folder, block or frame that is a link (or a junction, or anything else the
// engine never writes) is not followed; when `skipped` is given, such paths are added to it.
std::vector<PendingItem> list_pending(const std::filesystem::path& meeting_folder,
                                      std::vector<std::filesystem::path>* skipped = nullptr);
size_t count_pending(const std::filesystem::path& meeting_folder);

}  // namespace lumo
