/*
 * Builds a meeting's folder paths and carries out what happens to an entry once the service has
 * answered. A refusal renames the data file. An acceptance moves a block, data first, into
 * enviados/<track>, or deletes a frame and keeps its side file. A requeue moves a kept block back,
 * and sent_blocks indexes kept blocks by number. Each change on disk is followed by crash_point,
 * and enviados folders are checked without following links.
 */
#include "spool/settle.h"

#include <system_error>

#include "core/paths.h"
#include "platform/file_kind.h"
#include "spool/crash_point.h"
#include "spool/layout.h"

namespace lumo::spool {

namespace fs = std::filesystem;

namespace {

// A missing folder passes because create_directories will make it; a link or a plain file does
// not.
bool real_folder_or_missing(const fs::path& p) {
  const platform::FileKind kind = platform::file_kind_no_follow(p);
  return kind == platform::FileKind::kDirectory || kind == platform::FileKind::kMissing;
}

}  // namespace

fs::path track_folder(const fs::path& meeting, std::string_view track) { return meeting / fs::path(std::string(track)); }
fs::path frames_folder(const fs::path& meeting) { return meeting / fs::path(std::string(kFramesFolder)); }
fs::path sent_folder(const fs::path& meeting) { return meeting / fs::path(std::string(kSentFolder)); }
fs::path sent_track_folder(const fs::path& meeting, std::string_view track) {
  return sent_folder(meeting) / fs::path(std::string(track));
}
fs::path sent_frames_folder(const fs::path& meeting) { return sent_folder(meeting) / fs::path(std::string(kFramesFolder)); }

fs::path upload_lock_path(const fs::path& meeting) { return meeting / fs::path(std::string(kUploadLockName)); }

Settled refuse_entry(const PendingItem& item) {
  fs::path refused = item.data_path;
  // Only the last extension changes: "12.ogg" becomes "12.recusado", and the side file is left as
  // it is.
  refused.replace_extension(kRefusedExtension);
  std::error_code ec;
  fs::rename(item.data_path, refused, ec);
  crash_point();
  return ec ? Settled::kStuck : Settled::kGone;
}

Settled accept_entry(const fs::path& meeting, const PendingItem& item, std::vector<fs::path>& skipped) {
  std::error_code ec;
  if (item.is_frame()) {
    // remove returns false when the file is already gone, so a missing frame counts as stuck.
    const bool removed = fs::remove(item.data_path, ec) && !ec;
    crash_point();
    if (!removed) return Settled::kStuck;
    const fs::path kept_in = sent_frames_folder(meeting);
    bool kept = false;
    if (real_folder_or_missing(sent_folder(meeting)) && real_folder_or_missing(kept_in)) {
      fs::create_directories(kept_in, ec);
      // A creation error is ignored; a rename that then fails falls back to deleting the side
      // file.
      ec.clear();
      fs::rename(item.side_path(), kept_in / item.side_path().filename(), ec);
      kept = !ec;
    }
    ec.clear();
    if (!kept) fs::remove(item.side_path(), ec);
    crash_point();
    return Settled::kGone;
  }
  const fs::path kept_in = sent_track_folder(meeting, item.track);
  if (!real_folder_or_missing(sent_folder(meeting)) || !real_folder_or_missing(kept_in)) {
    skipped.push_back(kept_in);
    // The block is deleted instead of moved, and its side file stays where it is.
    return fs::remove(item.data_path, ec) && !ec ? Settled::kGone : Settled::kStuck;
  }
  fs::create_directories(kept_in, ec);
  ec.clear();
  // Data moves before its side file, so a crash in between never leaves data without its headers.
  fs::rename(item.data_path, kept_in / item.data_path.filename(), ec);
  crash_point();
  if (!ec) {
    fs::rename(item.side_path(), kept_in / item.side_path().filename(), ec);
    crash_point();
    // The result is kGone even when the side file failed to move, since the data is no longer
    // pending.
    return Settled::kGone;
  }
  ec.clear();
  // When the data cannot move, deleting it is the fallback; if that fails too, the entry is stuck.
  if (!fs::remove(item.data_path, ec) || ec) return Settled::kStuck;
  crash_point();
  fs::remove(item.side_path(), ec);
  crash_point();
  return Settled::kGone;
}

std::optional<fs::path> requeue_sent(const fs::path& meeting, std::string_view track, const fs::path& sent_data) {
  const fs::path pending_in = track_folder(meeting, track);
  if (platform::file_kind_no_follow(pending_in) != platform::FileKind::kDirectory) return std::nullopt;
  const fs::path side = side_path_for(sent_data);
  std::error_code ec;
  // The side file goes first, and its failure is cleared, so the data still goes back without it.
  fs::rename(side, pending_in / side.filename(), ec);
  crash_point();
  ec.clear();
  const fs::path back = pending_in / sent_data.filename();
  fs::rename(sent_data, back, ec);
  crash_point();
  if (ec) return std::nullopt;
  return back;
}

bool sent_blocks(const fs::path& meeting, std::string_view track, std::unordered_map<uint64_t, fs::path>& out,
                 const std::function<bool()>& should_stop, size_t check_every) {
  const fs::path kept_in = sent_track_folder(meeting, track);
  if (platform::file_kind_no_follow(sent_folder(meeting)) != platform::FileKind::kDirectory ||
      platform::file_kind_no_follow(kept_in) != platform::FileKind::kDirectory)
    return true;
  std::error_code ec;
  fs::directory_iterator it(kept_in, ec);
  if (ec) return true;
  size_t visited = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return true;
    // With check_every 3, should_stop is asked at the 3rd, 6th and later entries; 0 never asks. On
    // a stop, out keeps what was found so far.
    if (check_every != 0 && ++visited % check_every == 0 && should_stop && should_stop()) return false;
    const fs::path& p = it->path();
    // A path equal to its own side path is a side file and is skipped.
    if (p == side_path_for(p)) continue;
    if (platform::file_kind_no_follow(p) != platform::FileKind::kRegular) continue;
    // emplace keeps the first path for a number, so "12.ogg" and "12.wav" yield one entry,
    // whichever came first.
    if (const auto n = parse_file_number(path_utf8(p.stem()))) out.emplace(*n, p);
  }
  return true;
}

}  // namespace lumo::spool
