/*
 * Holds a meeting folder's record in memory behind a mutex and saves it to meeting.json through a
 * temporary and a rename. It also names, creates and removes meeting folders in the queue. Reads
 * copy out under the lock. A change edits under the lock, then calls save, which takes the lock
 * again. Crash points follow each disk change so a test can stop between them.
 */
#include "spool/meeting_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <vector>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/tracks.h"
#include "spool/crash_point.h"

namespace lumo {

namespace fs = std::filesystem;

MeetingFile::MeetingFile(fs::path folder, Json record, Console& console)
    : folder_(std::move(folder)), console_(console), record_(std::move(record)) {}

Result<std::shared_ptr<MeetingFile>> MeetingFile::open(const fs::path& folder, Console& console) {
  const fs::path path = folder / kMeetingRecordName;
  auto bytes = read_whole_file(path);
  if (!bytes) return make_error("ler {}: {}", path_utf8(path), bytes.error().message());
  auto record = json_parse(*bytes);
  if (!record) return make_error("{}: {}", path_utf8(path), record.error().message());
  // Anything but an object would be replaced wholesale by the first change; refuse it as damaged.
  if (!record->is_object()) return make_error("{}: o registro da reunião não é um objeto JSON", path_utf8(path));
  return std::make_shared<MeetingFile>(folder, std::move(*record), console);
}

Json MeetingFile::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // The constructor accepts any Json, so a record that is not an object answers null for every
  // key.
  if (!record_.is_object()) return nullptr;
  auto it = record_.find(key);
  return it == record_.end() ? Json(nullptr) : *it;
}

Json MeetingFile::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

Status MeetingFile::save() const {
  std::lock_guard lock(mutex_);
  // The temporary has one fixed name. Holding the mutex across the write and the rename keeps two
  // saves of this object from using it at once.
  const fs::path tmp = folder_ / "meeting.json.tmp";
  if (auto written = write_whole_file(tmp, json_pretty(record_)); !written)
    return std::move(written).error().context(path_utf8(tmp));
  crash_point();
  std::error_code ec;
  fs::rename(tmp, record_path(), ec);
  if (ec) return Error(ec.message()).context(fmt::format("renomear {}", path_utf8(tmp)));
  crash_point();
  return ok_status();
}

Status MeetingFile::try_change(const std::function<void(Json&)>& edit) {
  {
    std::lock_guard lock(mutex_);
    // A record that is not an object is replaced by an empty object first, so the edit can always
    // index members.
    if (!record_.is_object()) record_ = Json::object();
    edit(record_);
  }
  return save();
}

void MeetingFile::change(const std::function<void(Json&)>& edit) {
  if (auto saved = try_change(edit); !saved) console_.err(fmt::format("\nmeeting.json: {:#}\n", saved.error()));
}

void remove_meeting_folder(const fs::path& folder, const std::function<void()>& before_rename) {
  std::error_code ec;
  const fs::path removed = folder.parent_path() / kRemovedFolderName;
  fs::create_directories(removed, ec);
  const fs::path target = removed / folder.filename();
  fs::remove_all(target, ec);  // left by an earlier removal of a folder with the same name
  fs::rename(folder, target, ec);
  // Without a hook, a failed first rename goes straight to deletion in place.
  if (ec && before_rename) {
    before_rename();
    ec.clear();
    fs::rename(folder, target, ec);
  }
  // Once moved, the folder is no longer in the queue, so a crash during remove_all leaves only the
  // removal folder, which purge_removed_folders clears.
  if (!ec) {
    crash_point();
    fs::remove_all(target, ec);
    crash_point();
    fs::remove(removed, ec);  // only when empty; another removal may be under way
    return;
  }
  // In place: everything but the record first, so the folder stays a meeting folder (which a
  // later flush finishes and deletes) until the very end.
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> entries;
  // The listing is collected before anything is deleted, so the iterator never walks a directory
  // that is changing. A listing error just ends the collection.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const fs::path& p : entries) {
    if (p.filename() == kMeetingRecordName) continue;
    std::error_code e;
    // Each entry has its own error code, so one failed deletion does not stop the rest.
    fs::remove_all(p, e);
  }
  // The record goes only after the rest. fs::remove then refuses the folder while anything is
  // still left in it.
  fs::remove(folder / kMeetingRecordName, ec);
  fs::remove(folder, ec);
}

void purge_removed_folders(const fs::path& queue_dir) {
  std::error_code ec;
  const fs::path removed = queue_dir / kRemovedFolderName;
  if (!fs::exists(removed, ec)) return;
  fs::remove_all(removed, ec);
}

void MeetingFile::update_block_counts(uint64_t system_blocks, uint64_t mic_blocks) {
  // For example, (3, 2) gives {"mic":2,"system":3}, replacing any earlier chunks, including a
  // video count.
  change([&](Json& r) { r["chunks"] = Json{{"mic", mic_blocks}, {"system", system_blocks}}; });
}

void MeetingFile::finalise(const std::string& ended_at, uint64_t duration_ms, const Json& chunks,
                           uint64_t video_blocks, uint64_t frames, const Json& meta) {
  change([&](Json& r) {
    r["ended_at"] = ended_at;
    r["duration_ms"] = duration_ms;
    Json c = chunks;
    // For example, chunks {"mic":4,"system":4} with 2 video blocks is saved with "video":2 added.
    // With 0 video blocks the copy is saved unchanged, even when it is not an object.
    if (video_blocks != 0) {
      if (!c.is_object()) c = Json::object();
      c["video"] = video_blocks;
    }
    r["chunks"] = std::move(c);
    r["frames"] = frames;
    r["meta"] = meta;
  });
}

bool is_safe_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  // Only the dot can form a path step after the character check. These tests refuse ".", "..",
  // names hidden by a leading dot and names such as "a..b".
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) return false;
  // Windows treats these as devices whatever the extension ("nul.txt" is NUL too).
  std::string base(name.substr(0, name.find('.')));
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 4> kDevices{"CON", "PRN", "AUX", "NUL"};
  if (std::find(kDevices.begin(), kDevices.end(), base) != kDevices.end()) return false;
  // Exactly one digit after COM or LPT: "COM10" has a five-character base and passes.
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9')
    return false;
  return true;
}

std::string meeting_folder_name(const std::optional<std::string>& meeting_id, const std::string& client_meeting_id) {
  if (meeting_id && is_safe_folder_name(*meeting_id)) return *meeting_id;
  // The client id is not checked here; create_meeting_folder checks any name before it creates
  // anything.
  return client_meeting_id;
}

Result<std::shared_ptr<MeetingFile>> create_meeting_folder(const fs::path& queue_dir, std::string_view name,
                                                           Json record, Console& console) {
  if (!is_safe_folder_name(name)) return make_error("nome de pasta de reunião inválido: {}", name);
  const fs::path folder = queue_dir / utf8_path(name);
  for (std::string_view sub : {kSystemTrack, kMicTrack, spool::kFramesFolder, kVideoTrack}) {
    const fs::path dir = folder / sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message()).context(fmt::format("criar {}", path_utf8(dir)));
  }
  auto file = std::make_shared<MeetingFile>(folder, std::move(record), console);
  // The record is saved only after every subfolder exists, so meeting.json never appears before
  // its subfolders.
  LUMO_TRY_STATUS(file->save());
  return file;
}

}  // namespace lumo
