#include "queue/flush.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "platform/file_kind.h"
#include "platform/file_lock.h"
#include "queue/flush_progress.h"
#include "queue/uploader.h"
#include "spool/layout.h"
#include "spool/settle.h"
#include "spool/meeting_file.h"
#include "spool/pending.h"
#include "spool/reserve.h"

namespace lumo {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRecoveredBlockMs = spool::kBlockLengthMs;

std::vector<fs::path> meeting_folders(const fs::path& queue_dir, Console& console) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(queue_dir, ec);
  if (ec) return folders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code exists_ec;
    if (!fs::exists(it->path() / kMeetingRecordName, exists_ec)) continue;
    // A link to a folder elsewhere is not a meeting of this queue: uploading it would move
    // and delete files outside the queue.
    if (platform::file_kind_no_follow(it->path()) != platform::FileKind::kDirectory) {
      console.err(fmt::format("aviso: {} não é uma pasta comum (link?); ignorada\n", printable_text(path_utf8(it->path()))));
      continue;
    }
    folders.push_back(it->path());
  }
  return folders;
}

std::optional<std::chrono::system_clock::time_point> modification_time(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

// A record without ended_at written less than the window ago belongs to a running recording;
// so does one whose age cannot be told (no file time, or a time in the future).
bool recording_now(const MeetingFile& meeting, platform::Clock& clock) {
  const auto modified = modification_time(meeting.record_path());
  const auto now = clock.now();
  return !modified || *modified > now || now - *modified < kRecordingWindow;
}

uint64_t block_count(const Json& chunks, const char* track) { return json_uint(chunks, track).value_or(0); }

// bytes_sent is the sign of life; the upload is stopped when it has not moved for too long.
class StallWatchdog {
 public:
  StallWatchdog(platform::Clock& clock, const UploadStats& stats, const CancelCheck& cancelled)
      : clock_(clock), stats_(stats), cancelled_(cancelled), last_change_(clock.ticks_100ns()) {}

  bool should_stop() {
    std::lock_guard lock(mutex_);
    const int64_t now = clock_.ticks_100ns();
    const uint64_t sent = stats_.bytes_sent.load();
    if (sent != last_bytes_) {
      last_bytes_ = sent;
      last_change_ = now;
    }
    if (cancelled_ && cancelled_()) return true;
    constexpr int64_t kLimitTicks = std::chrono::duration_cast<std::chrono::nanoseconds>(kStallLimit).count() / 100;
    return now - last_change_ > kLimitTicks;
  }

 private:
  platform::Clock& clock_;
  const UploadStats& stats_;
  const CancelCheck& cancelled_;
  std::mutex mutex_;
  uint64_t last_bytes_ = 0;
  int64_t last_change_;
};

}  // namespace

namespace {

// Numbered files with one of `extensions` (without the dot) directly in `dir` (regular files
// only), and the highest number among them.
void count_numbered(const fs::path& dir, std::initializer_list<std::string_view> extensions, uint64_t& count,
                    uint64_t* highest) {
  if (platform::file_kind_no_follow(dir) != platform::FileKind::kDirectory) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string dotted = path_utf8(p.extension());
    const std::string_view ext = dotted.empty() ? std::string_view() : std::string_view(dotted).substr(1);
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
    const auto n = parse_file_number(path_utf8(p.stem()));
    if (!n || platform::file_kind_no_follow(p) != platform::FileKind::kRegular) continue;
    ++count;
    if (highest) *highest = std::max(*highest, *n);
  }
}

}  // namespace

RecordedCounts count_recorded(const fs::path& folder) {
  RecordedCounts c;
  const bool sent_ok = platform::file_kind_no_follow(spool::sent_folder(folder)) == platform::FileKind::kDirectory;
  const auto audio = {spool::kAudioOggExtension, spool::kAudioWavExtension};
  for (auto [track, count] : {std::pair{kSystemTrack, &c.system}, std::pair{kMicTrack, &c.mic}}) {
    count_numbered(spool::track_folder(folder, track), audio, *count, &c.last_block);
    if (sent_ok) count_numbered(spool::sent_track_folder(folder, track), audio, *count, &c.last_block);
  }
  count_numbered(spool::track_folder(folder, kVideoTrack), {spool::kVideoExtension}, c.video, nullptr);
  if (sent_ok) count_numbered(spool::sent_track_folder(folder, kVideoTrack), {spool::kVideoExtension}, c.video, nullptr);
  count_numbered(spool::frames_folder(folder), {spool::kFrameExtension}, c.frames, nullptr);
  if (sent_ok) count_numbered(spool::sent_frames_folder(folder), {spool::kSideExtension}, c.frames, nullptr);
  return c;
}

void recover_meeting(MeetingFile& meeting, std::chrono::system_clock::time_point modified) {
  const RecordedCounts found = count_recorded(meeting.folder());
  meeting.change([&](Json& r) {
    r["ended_at"] = timestamp_text(modified);
    const Json chunks = r.contains("chunks") ? r["chunks"] : Json(nullptr);
    const uint64_t blocks =
        std::max({block_count(chunks, "system"), block_count(chunks, "mic"), found.last_block});
    Json counted{{"mic", found.mic}, {"system", found.system}};
    if (found.video != 0) counted["video"] = found.video;
    r["chunks"] = std::move(counted);
    r["frames"] = found.frames;
    r["duration_ms"] = blocks > UINT64_MAX / kRecoveredBlockMs ? UINT64_MAX : blocks * kRecoveredBlockMs;
    Json& meta = r["meta"];
    // The engine only ever writes null or an object here; anything else is kept inside the
    // object instead of being thrown away.
    if (!meta.is_object()) meta = meta.is_null() ? Json::object() : Json{{"original", meta}};
    meta["recovered"] = true;
  });
}

// The title the service was given, for people; the folder name when the record has none.
// The accounts of the login a meeting was recorded under and of the login now, when they are
// two different devices' logins; nothing when either is unknown.
std::optional<std::pair<std::string, std::string>> other_login(const Json& recorded_by, const Json& now) {
  const auto by_device = json_string(recorded_by, "device_id");
  const auto now_device = json_string(now, "device_id");
  if (!by_device || !now_device || *by_device == *now_device) return std::nullopt;
  return std::pair{json_string(recorded_by, "account").value_or("?"), json_string(now, "account").value_or("?")};
}

std::string meeting_title(MeetingFile& meeting, const fs::path& folder) {
  const Json create = meeting.get("create");
  if (auto title = json_string(create, "title"); title && !title->empty()) return printable_text(*title);
  return path_utf8(folder.filename());
}

namespace {

// One line for the cause, one naming the meetings that stay queued (by title: the folder
// names are identifiers nobody recognises).
void report_unreachable(const UploadOutcome& outcome, const std::string& base_url, const std::vector<fs::path>& left,
                        Console& console) {
  if (outcome.cause == ApiResult::Cause::kNoHttpLibrary)
    console.err(fmt::format("{}\n", outcome.message));
  else
    console.err(fmt::format("não consegui conectar a {}: {}\n", base_url, outcome.message));
  std::vector<std::string> titles;
  for (const fs::path& folder : left) {
    auto opened = MeetingFile::open(folder, console);
    titles.push_back(opened ? meeting_title(*opened.value(), folder) : path_utf8(folder.filename()));
  }
  console.err(fmt::format("continuam na fila: {}\n", fmt::join(titles, "; ")));
}

}  // namespace

Status flush_queue(const fs::path& queue_dir, const SignedInClientFactory& make_client, const CancelCheck& cancelled,
                   const FlushServices& env) {
  purge_removed_folders(queue_dir);
  std::vector<fs::path> folders = meeting_folders(queue_dir, env.console);
  if (env.skip) {
    std::erase_if(folders, [&](const fs::path& f) { return f.filename() == env.skip->filename(); });
    if (folders.empty()) return ok_status();
  }
  if (folders.empty()) {
    env.console.out("fila vazia\n");
    return ok_status();
  }
  std::shared_ptr<ApiClient> client = make_client ? make_client() : nullptr;
  if (!client) return Error("sem login: rode lumo-cap login antes do flush");

  size_t remaining = 0;
  for (size_t index = 0; index < folders.size(); ++index) {
    const fs::path& folder = folders[index];
    // A damaged record is reported and left as it is; it must not hold up the folders after it.
    auto first_look = MeetingFile::open(folder, env.console);
    if (!first_look) {
      std::error_code ec;
      // Gone since the listing: another flush sent it.
      if (!fs::exists(folder / kMeetingRecordName, ec)) continue;
      env.console.err(fmt::format("{}: registro danificado, pasta mantida como está: {:#}\n", path_utf8(folder),
                                  first_look.error()));
      ++remaining;
      continue;
    }
    if (first_look.value()->get("ended_at").is_null() && recording_now(*first_look.value(), env.clock)) {
      env.console.err(fmt::format("{}: parece estar gravando agora; pulando\n", path_utf8(folder)));
      continue;
    }

    // One uploader per folder: another flush, or a recording's own uploader, may hold it.
    std::unique_ptr<platform::FileLock> lock;
    auto attempt = platform::FileLock::try_lock(spool::upload_lock_path(folder));
    if (attempt && attempt->first == platform::FileLock::Attempt::kBusy) {
      env.console.err(fmt::format("{}: outro processo está enviando esta reunião; pulando\n", path_utf8(folder)));
      ++remaining;
      continue;
    }
    if (attempt) lock = std::move(attempt->second);
    // Read again under the lock: whoever held it may have saved a meeting id or finished it.
    std::error_code ec;
    if (!fs::exists(folder / kMeetingRecordName, ec)) continue;
    auto opened = MeetingFile::open(folder, env.console);
    if (!opened) {
      env.console.err(fmt::format("{}: registro danificado, pasta mantida como está: {:#}\n", path_utf8(folder),
                                  opened.error()));
      ++remaining;
      continue;
    }
    std::shared_ptr<MeetingFile> meeting = std::move(opened.value());

    if (meeting->get("ended_at").is_null()) {
      if (recording_now(*meeting, env.clock)) {
        env.console.err(fmt::format("{}: parece estar gravando agora; pulando\n", path_utf8(folder)));
        continue;
      }
      const auto modified = modification_time(meeting->record_path());
      // Blocks that ended but were never encoded are in place, as WAV, before counting.
      if (const size_t restored = spool::restore_reserved_blocks(folder); restored > 0) {
        env.console.err(fmt::format("{}: {} bloco(s) recuperado(s) da cópia de segurança\n",
                                    path_utf8(folder.filename()), restored));
      }
      recover_meeting(*meeting, modified ? *modified : env.clock.now());
      // Died before it had anything to send, and so never created on the service: sending it
      // would only put an empty meeting in the user's list.
      const Json service_id = meeting->get("meeting_id");
      const bool on_service = service_id.is_string() && !service_id.get<std::string>().empty();
      if (!on_service && count_recorded(folder).nothing()) {
        env.console.err(fmt::format("{}: a gravação parou antes de gravar qualquer coisa; nada a enviar, descartada\n",
                                    meeting_title(*meeting, folder)));
        remove_meeting_folder(folder, [&lock] {
          if (lock) lock->release();
        });
        continue;
      }
    }

    if (auto other = other_login(meeting->get("recorded_by"), env.login_identity ? env.login_identity() : Json())) {
      env.console.err(fmt::format("{}: gravada com outro login deste computador ({}); enviando para a conta conectada "
                                  "agora ({})\n",
                                  meeting_title(*meeting, folder), other->first, other->second));
    }
    const std::vector<PendingItem> pending = list_pending(folder);
    env.console.err(fmt::format("{}: {} arquivo(s) pendente(s)\n", path_utf8(folder.filename()), pending.size()));
    UploadStats stats;
    StallWatchdog watchdog(env.clock, stats, cancelled);
    const std::function<bool()> should_stop = [&] { return watchdog.should_stop(); };
    std::optional<FlushProgress> progress;
    if (env.progress_line) {
      FlushTotals totals{pending.size(), 0};
      for (const PendingItem& item : pending) {
        std::error_code size_ec;
        const auto size = fs::file_size(item.data_path, size_ec);
        if (!size_ec) totals.bytes += size;
      }
      progress.emplace(env.console, meeting_title(*meeting, folder), totals, stats, env.clock);
    }
    const UploadServices upload_env{env.clock, env.delete_config, progress ? progress->console() : env.console, true,
                                    lock.get(), env.wake, true};
    const UploadOutcome outcome = upload_meeting(*client, *meeting, stats, should_stop, upload_env);
    progress.reset();
    if (outcome.kind == UploadOutcome::Kind::kUnreachable) {
      // The next meetings would meet the same closed door: said once, and they all stay queued.
      lock.reset();
      const std::vector<fs::path> left(folders.begin() + static_cast<std::ptrdiff_t>(index), folders.end());
      report_unreachable(outcome, client->base_url(), left, env.console);
      return make_error("{} reunião(ões) continuam na fila", remaining + left.size());
    }
    report_outcome(outcome, folder, env.console);
    switch (outcome.kind) {
      case UploadOutcome::Kind::kSent:
        env.console.err(fmt::format("  {} enviados\n", size_text(stats.bytes_sent.load())));
        break;
      case UploadOutcome::Kind::kTokenRejected:
        return Error("token recusado");
      case UploadOutcome::Kind::kInterrupted:
      case UploadOutcome::Kind::kFailed:
      case UploadOutcome::Kind::kUnreachable:
        ++remaining;
        break;
    }
  }
  if (remaining > 0) return make_error("{} reunião(ões) continuam na fila", remaining);
  return ok_status();
}

}  // namespace lumo
