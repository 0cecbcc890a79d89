#include "spool/pending.h"

#include <algorithm>
#include <system_error>

#include "core/numbers.h"
#include "platform/file_kind.h"
#include "spool/layout.h"

namespace lumo {

namespace fs = std::filesystem;

namespace {

// Both separators count on Windows; '/' alone elsewhere.
constexpr fs::path::value_type kSeparators[] = {'/', fs::path::preferred_separator, 0};

using NativeView = std::basic_string_view<fs::path::value_type>;

bool equals_ascii(NativeView text, std::string_view ascii) {
  if (text.size() != ascii.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != static_cast<fs::path::value_type>(ascii[i])) return false;
  return true;
}

// The stem rule on the name as the system spells it, so no per-entry conversion is needed.
std::optional<uint64_t> parse_native_number(NativeView stem) {
  if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const auto c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Appends the kept files of one folder. Works on the name text (no path splitting per entry)
// and examines only entries whose name qualifies, so a folder with thousands of entries lists
// quickly. Links are never followed: a track folder or an entry that is not the real thing is
// reported in `skipped` and left alone.
template <typename Keep>
void scan(const fs::path& dir, const std::string& track, Keep keep_extension, std::vector<PendingItem>& items,
          std::vector<fs::path>* skipped) {
  const platform::FileKind dir_kind = platform::file_kind_no_follow(dir);
  if (dir_kind != platform::FileKind::kDirectory) {
    if (dir_kind != platform::FileKind::kMissing && skipped) skipped->push_back(dir);
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    const NativeView full = entry.path().native();
    const auto slash = full.find_last_of(NativeView(kSeparators));
    const NativeView name = slash == NativeView::npos ? full : full.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == NativeView::npos || !keep_extension(name.substr(dot + 1))) continue;
    const auto number = parse_native_number(name.substr(0, dot));
    if (!number) continue;
    const platform::FileKind kind = platform::file_kind_no_follow(entry.path());
    if (kind == platform::FileKind::kDirectory || kind == platform::FileKind::kMissing) continue;
    if (kind != platform::FileKind::kRegular) {
      if (skipped) skipped->push_back(entry.path());
      continue;
    }
    PendingItem& item = items.emplace_back();
    item.data_path = entry.path();
    item.track = track;
    item.number = *number;
    item.order_key = track.empty() ? *number : spool::block_start_ms(*number);
  }
}

}  // namespace

std::optional<uint64_t> parse_file_number(std::string_view stem) {
  auto n = parse_u64(stem);
  if (!n) return std::nullopt;
  return *n;
}

std::vector<PendingItem> list_pending(const fs::path& meeting_folder, std::vector<fs::path>* skipped) {
  std::vector<PendingItem> items;
  const auto is_block = [](NativeView ext) {
    return equals_ascii(ext, spool::kAudioOggExtension) || equals_ascii(ext, spool::kAudioWavExtension) ||
           equals_ascii(ext, spool::kVideoExtension);
  };
  for (const std::string_view track : spool::kBlockFolders)
    scan(meeting_folder / track, std::string(track), is_block, items, skipped);
  scan(meeting_folder / spool::kFramesFolder, "",
       [](NativeView ext) { return equals_ascii(ext, spool::kFrameExtension); }, items, skipped);
  std::stable_sort(items.begin(), items.end(),
                   [](const PendingItem& a, const PendingItem& b) { return a.order_key < b.order_key; });
  return items;
}

size_t count_pending(const fs::path& meeting_folder) { return list_pending(meeting_folder).size(); }

}  // namespace lumo
