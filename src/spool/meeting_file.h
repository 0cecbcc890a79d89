#pragma once
// A meeting folder of the upload queue and its record, meeting.json.
//
// Layout of <queue>/<name>/: meeting.json (the record), system/, mic/, video/ (blocks
// NNNNNN.ogg|wav|mp4 with side files NNNNNN.json), frames/ (NNNNNNNN.jpg with side files),
// enviados/<track>/ (accepted blocks kept until the meeting is finished, in case the service
// asks for them again), enviados/frames/ (side files of accepted frames: what was sent) and
// <stem>.recusado files (refused for good, never sent again).
//
// MeetingFile is shared by a recording session and its uploader thread: every read copies a
// member out under the record's mutex; every change is made under it and then saved, and a
// save holds the mutex for the whole write-and-rename, so saves never interleave and
// meeting.json is always one complete version.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/console.h"
#include "core/error.h"
#include "core/json.h"
#include "spool/layout.h"

namespace lumo {

inline constexpr const char* kMeetingRecordName = "meeting.json";
inline constexpr const char* kSentFolderName = spool::kSentFolder.data();
// Inside enviados: the side files of accepted frames (the frames themselves are deleted).
inline constexpr const char* kSentFramesFolderName = spool::kFramesFolder.data();
// Held (locked, see platform/file_lock.h) by whoever uploads the folder, for the whole upload.
inline constexpr const char* kUploadLockName = spool::kUploadLockName.data();
// In the queue directory: finished meeting folders are renamed here before they are deleted,
// so a crash half-way through the deletion never leaves a broken meeting folder behind. The
// leading dot keeps it apart from meeting folder names, which never start with one.
inline constexpr const char* kRemovedFolderName = spool::kRemovedFolder.data();

class MeetingFile {
 public:
  // `record` is the meeting record as it stands on disk (or is about to be saved). Failed
  // saves after a change are reported on `console`, which must outlive the file.
  MeetingFile(std::filesystem::path folder, Json record, Console& console);
  MeetingFile(const MeetingFile&) = delete;
  MeetingFile& operator=(const MeetingFile&) = delete;

  // Reads and parses <folder>/meeting.json, which must hold an object. The error names the file.
  static Result<std::shared_ptr<MeetingFile>> open(const std::filesystem::path& folder,
                                                   Console& console);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path record_path() const { return folder_ / kMeetingRecordName; }

  // A copy of one member; null when missing.
  Json get(std::string_view key) const;
  // A copy of the whole record.
  Json snapshot() const;

  // Writes the record to meeting.json.tmp and renames it over meeting.json. On failure
  // meeting.json is still the previous complete version.
  Status save() const;

  // Applies `edit` to the record under the lock, then saves. A failed save is printed as
  // "\nmeeting.json: <error with causes>\n" and the change stays in memory.
  void change(const std::function<void(Json&)>& edit);
  // The same, but a failed save is returned instead of printed (the change stays in memory).
  Status try_change(const std::function<void(Json&)>& edit);

  // `chunks` becomes {"mic": mic, "system": system}.
  void update_block_counts(uint64_t system_blocks, uint64_t mic_blocks);
  // Ends the record: `chunks` is a copy of `chunks` plus "video" when video blocks were made.
  void finalise(const std::string& ended_at, uint64_t duration_ms, const Json& chunks, uint64_t video_blocks,
                uint64_t frames, const Json& meta);

 private:
  std::filesystem::path folder_;
  Console& console_;
  mutable std::mutex mutex_;
  Json record_;
};

// Deletes a finished meeting folder: renames it into <queue>/.apagar first, then deletes it
// there, so the folder stops being a meeting folder in one step. `before_rename` runs when
// the first rename fails (a system that refuses to rename a folder holding an open file);
// the rename is then tried once more. A folder that cannot be moved is deleted in place, its
// meeting.json last. Errors are ignored: what is left is finished by a later flush.
void remove_meeting_folder(const std::filesystem::path& folder, const std::function<void()>& before_rename = {});
// Deletes whatever an interrupted removal left in <queue_dir>/.apagar.
void purge_removed_folders(const std::filesystem::path& queue_dir);

// Whether a service-chosen meeting id may name a folder: a plain name of letters, digits,
// '-', '_' and '.', at most 128 characters, never "..", never starting or ending with a dot,
// and never a Windows device name (CON, NUL, COM1, ...). Anything else could point outside
// the queue or at a device.
bool is_safe_folder_name(std::string_view name);

// The folder name of a new meeting: the service's id when there is one and it is safe, else
// the client's own id.
std::string meeting_folder_name(const std::optional<std::string>& meeting_id, const std::string& client_meeting_id);

// Creates <queue_dir>/<name> with system/, mic/, frames/ and video/ (and every missing parent),
// then saves `record` as its meeting.json. Nothing is cleaned up on failure. An unsafe name
// is refused before anything is created.
Result<std::shared_ptr<MeetingFile>> create_meeting_folder(const std::filesystem::path& queue_dir,
                                                           std::string_view name, Json record,
                                                           Console& console);

}  // namespace lumo
