/*
 * Lists what a meeting folder still has to upload: numbered ogg, wav or mp4 blocks under system/,
 * mic/ and video/, and numbered jpg frames under frames/. Each item also gets a side path, the
 * same name ending in .json. Items are ordered by a single key: block n maps to (n-1)·30000, while
 * a frame keeps its own number.
 */
#include "queue/pending.h"

#include <algorithm>
#include <system_error>

#include "core/numbers.h"
#include "core/paths.h"

namespace lumo {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBlockLengthMs = 30000;

uint64_t block_order_key(uint64_t n) {
  if (n == 0) return 0;
  // Saturates instead of wrapping, so an absurd block number sorts last, not first.
  const uint64_t k = n - 1;
  // Example: block 3 gives key 60000. A k above UINT64_MAX/30000 would overflow the product.
  return k > UINT64_MAX / kBlockLengthMs ? UINT64_MAX : k * kBlockLengthMs;
}

// Appends the kept files of one folder. Works on the name text alone (no stat per entry)
// so a folder with thousands of entries lists quickly.
template <typename Keep>
void scan(const fs::path& dir, const std::string& track, Keep keep_extension, std::vector<PendingItem>& items) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened, or an error partway through the listing, ends that folder's
  // scan quietly. Items already appended stay.
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    const std::string name = path_utf8(entry.path().filename());
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !keep_extension(std::string_view(name).substr(dot + 1))) continue;
    const auto number = parse_file_number(std::string_view(name).substr(0, dot));
    if (!number) continue;
    std::error_code type_ec;
    // An entry whose type cannot be read is kept, because is_directory reports false on error.
    if (entry.is_directory(type_ec)) continue;
    PendingItem item;
    item.data_path = entry.path();
    item.side_path = entry.path();
    item.side_path.replace_extension(".json");
    item.track = track;
    item.number = *number;
    item.order_key = track.empty() ? *number : block_order_key(*number);
    items.push_back(std::move(item));
  }
}

}  // namespace

std::optional<uint64_t> parse_file_number(std::string_view stem) {
  auto n = parse_u64(stem);
  if (!n) return std::nullopt;
  return *n;
}

std::vector<PendingItem> list_pending(const fs::path& meeting_folder) {
  std::vector<PendingItem> items;
  const auto is_block = [](std::string_view ext) { return ext == "ogg" || ext == "wav" || ext == "mp4"; };
  for (const char* track : {"system", "mic", "video"}) scan(meeting_folder / track, track, is_block, items);
  scan(meeting_folder / "frames", "", [](std::string_view ext) { return ext == "jpg"; }, items);
  // The sort is stable, so ties keep scan order: for block 3 in both system and mic (key 60000),
  // the system block goes first.
  std::stable_sort(items.begin(), items.end(),
                   [](const PendingItem& a, const PendingItem& b) { return a.order_key < b.order_key; });
  return items;
}

size_t count_pending(const fs::path& meeting_folder) { return list_pending(meeting_folder).size(); }

}  // namespace lumo
