#pragma once
// Where a meeting folder keeps each kind of entry, and what becomes of an entry once the
// service has answered for it: the only code that moves entries inside the queue.
//
// - Refused for good: <stem>.<ext> is renamed <stem>.recusado and never sent again.
// - Accepted block: moved, data file first, then its side file, to enviados/<track>, where it
//   waits in case the service asks for it again. A crash in between leaves a side file
//   without its data (ignored), never data without its side file, which would be sent again
//   without its headers.
// - Accepted frame: deleted; its side file is kept in enviados/frames (what was sent).
// - Asked for again: a kept block goes back to <track>/, side file first.
// Nothing is ever moved through a folder that is a link (or a junction): such a folder is
// reported and the entry is deleted instead. A crash point follows every change on disk.
//
// Threads: any, one meeting folder at a time (the upload lock holder's).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spool/pending.h"

namespace lumo::spool {

// <meeting>/<track>, <meeting>/frames, <meeting>/enviados, <meeting>/enviados/<track> and
// <meeting>/enviados/frames.
std::filesystem::path track_folder(const std::filesystem::path& meeting, std::string_view track);
std::filesystem::path frames_folder(const std::filesystem::path& meeting);
std::filesystem::path sent_folder(const std::filesystem::path& meeting);
std::filesystem::path sent_track_folder(const std::filesystem::path& meeting, std::string_view track);
std::filesystem::path sent_frames_folder(const std::filesystem::path& meeting);
// <meeting>/envio.lock, held by whoever uploads the folder.
std::filesystem::path upload_lock_path(const std::filesystem::path& meeting);

enum class Settled {
  kGone = 1,  // no longer pending: moved away, renamed or deleted
  kStuck,     // could be neither moved nor deleted: still listed, not to be sent again this run
};

Settled refuse_entry(const PendingItem& item);

// `skipped` receives a folder of enviados/ that is not a real folder (the block is deleted).
Settled accept_entry(const std::filesystem::path& meeting, const PendingItem& item,
                     std::vector<std::filesystem::path>& skipped);

// Puts the kept block `sent_data` (from sent_blocks) back under <meeting>/<track>; the path it
// is pending at again, or nothing when the track folder is not a real folder or the move failed.
std::optional<std::filesystem::path> requeue_sent(const std::filesystem::path& meeting, std::string_view track,
                                                  const std::filesystem::path& sent_data);

// The kept blocks of enviados/<track> (plain data files with a numbered stem) by number.
// `should_stop` is asked every `check_every` entries; false when it said stop.
bool sent_blocks(const std::filesystem::path& meeting, std::string_view track,
                 std::unordered_map<uint64_t, std::filesystem::path>& out, const std::function<bool()>& should_stop,
                 size_t check_every);

}  // namespace lumo::spool
