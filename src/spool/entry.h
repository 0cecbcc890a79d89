#pragma once
// Putting one entry (a block or a frame) into a folder of the queue, the only way it is done.
//
// Order: the side file <stem>.json first, then the data written under a temporary name, then
// renamed to <stem>.<ext> in one step. The uploader lists only <stem>.<ext>, so it never sees
// a half-written file nor a data file whose side file was never written. Every step is
// checked; a failed step stops the commit and leaves what the earlier steps wrote (a side file
// alone is ignored; a leftover temporary marks the failed write and is never uploaded).
//
// What survives:
// - A crash of the process at any point: everything already committed (the kernel holds the
//   written data), and at worst a side file without data or a leftover temporary, both
//   ignored by the uploader.
// - A power loss: nothing is flushed to the disk before the rename, so an entry committed in
//   the last seconds before it may come back short or empty (its side file too); it is then
//   sent as it is, with the type its extension says when the side file is unusable.
//   Flushing (fsync) was measured on the development machine (ext4 on a virtual disk): side
//   file and a 90 KB block flushed take 8 ms (median, 14 ms at worst) against 0.1 ms without;
//   a 1 MB video block 2.6 ms against 0.3 ms. The cost is no reason against it (one block per
//   30 s per track), but it needs an OS call this module does not make (it stands on core
//   alone) and a frame is committed as often as once a second on the frame loop's thread; the
//   recording lost in a power loss is far more than those last entries. Not flushed, then;
//   were it wanted, it goes here, between writing and the rename, and nowhere else.
//
// Thread-safe: entries of different stems may be committed from different threads at once.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumo::spool {

struct CommitHooks {
  // Runs after each step that changed the folder (side file written, temporary written,
  // renamed): the place a crash test stops the process.
  std::function<void()> after_step;
};

// Commits `bytes` as <dir>/<stem>.<ext> with `side_json` as <dir>/<stem>.json, through
// <dir>/<stem>.part. Errors read "<file>: <system message>", naming the file whose step failed.
Status commit_entry(const std::filesystem::path& dir, std::string_view stem, std::string_view side_json,
                    std::string_view bytes, std::string_view ext, const CommitHooks& hooks = {});

// For a writer that streams its data (an encoder writing MP4): it writes into path(), then
// commit() puts the side file and the data in place in the same order as commit_entry.
class PartFile {
 public:
  // The data file <dir>/<stem>.<ext>, written as <dir>/<stem>.<ext>.part.
  PartFile(std::filesystem::path dir, std::string stem, std::string ext);

  const std::filesystem::path& path() const { return part_; }
  std::filesystem::path data_path() const;
  std::filesystem::path side_path() const;

  // Writes the side file, then renames the part into place. A failed side file leaves the part
  // (never uploaded); errors as for commit_entry.
  Status commit(std::string_view side_json, const CommitHooks& hooks = {}) const;
  // Deletes the part (a write that failed). Errors are ignored: a leftover is never uploaded.
  void discard() const;

 private:
  std::filesystem::path dir_;
  std::string stem_;
  std::string ext_;
  std::filesystem::path part_;
};

}  // namespace lumo::spool
