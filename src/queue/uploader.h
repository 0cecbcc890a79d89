#pragma once
// The meeting uploader: moves one meeting folder's contents to the service, oldest file
// first, one request at a time, then finishes the meeting and deletes the folder.
//
// It runs beside a recording (on its own thread, while the session keeps writing files and
// updating the record) and from `flush`. A meeting that is still being recorded (ended_at
// null) is never finished: the uploader waits for more files instead. Transient failures are
// retried forever with a back-off of 1, 2, 4 ... 60 s until `should_stop` says otherwise;
// should_stop is polled before every pass, every 200 ms of any wait and inside every loop over
// what the service answered; the stop behind it (UploadServices::wake) ends a wait at once.
//
// One upload per folder at a time, across processes: the uploader holds the folder's upload
// lock (envio.lock) for the whole run. Unless the caller already holds it, the uploader takes
// it itself and waits while another process has it. A folder whose lock file cannot be opened
// at all (a read-only disk) is uploaded without it.
//
// Bookkeeping keeps every pending data file next to its side file: an accepted block's data
// file moves to enviados before its side file, an accepted frame's JPEG is deleted before its
// side file. When the id of a new meeting cannot be saved in meeting.json, the run ends
// Failed, so a later run cannot lose it; the create request carries client_meeting_id, which
// lets the service answer a repeated create with the same meeting.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "core/console.h"
#include "core/waitable_stop.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "queue/upload_stats.h"
#include "spool/meeting_file.h"

namespace lumo {

struct UploadOutcome {
  // Unreachable: the service could not be reached at all (UploadServices::stop_when_unreachable).
  enum class Kind { kSent = 1, kTokenRejected, kInterrupted, kFailed, kUnreachable };
  Kind kind = Kind::kFailed;
  std::optional<std::string> url;  // Sent: the meeting's url when the record holds a string
  std::string message;             // Failed, Unreachable
  ApiResult::Cause cause = ApiResult::Cause::kNone;  // Unreachable: no HTTP library, or cannot connect

  static UploadOutcome sent(std::optional<std::string> u) { return {Kind::kSent, std::move(u), {}}; }
  static UploadOutcome token_rejected() { return {Kind::kTokenRejected, std::nullopt, {}}; }
  static UploadOutcome interrupted() { return {Kind::kInterrupted, std::nullopt, {}}; }
  static UploadOutcome failed(std::string m) { return {Kind::kFailed, std::nullopt, std::move(m)}; }
  static UploadOutcome unreachable(ApiResult::Cause c, std::string m) {
    return {Kind::kUnreachable, std::nullopt, std::move(m), c};
  }
};

// What the uploader needs from its surroundings.
struct UploadServices {
  platform::Clock& clock;               // sleeps of the retry and polling waits
  std::function<bool()> delete_config;  // forgets the device credential after a 401
  Console& console;
  // Set by a caller that has already tried to lock the folder (flush): the uploader then does
  // not lock it again. `folder_lock` is the lock it holds, if any; the uploader releases it
  // only when the finished folder cannot be moved away while locked.
  bool caller_locked_folder = false;
  platform::FileLock* folder_lock = nullptr;
  // The stop behind should_stop, when it has one: a retry or polling wait ends as soon as it
  // comes instead of at the next 200 ms step. Must outlive the upload.
  const WaitableStop* wake = nullptr;
  // Ends the run as Unreachable instead of waiting when libcurl is missing or nothing answers
  // at the service's address: a caller with a whole queue to go through (flush) would
  // otherwise wait out its stall limit on every meeting. A recording keeps waiting.
  bool stop_when_unreachable = false;
};

// The path of the service API for one meeting: /api/meetings/<id> with the id
// percent-encoded as a single path segment (the id comes from the service).
std::string meeting_api_path(std::string_view meeting_id);
// Percent-encodes everything but RFC 3986 unreserved characters; a segment of dots only is
// encoded too, so it can never walk up the path.
std::string encode_path_segment(std::string_view segment);
// A side-file number as header text: shortest round-trip decimal, never an exponent, no
// fraction when integral (30000, 0.42, 1280).
std::string header_number_text(double value);

// Thread-safety: one call per meeting folder at a time. `stats` may be read concurrently.
UploadOutcome upload_meeting(ApiClient& client, MeetingFile& meeting, UploadStats& stats,
                             const std::function<bool()>& should_stop, const UploadServices& env);

// Prints the outcome's one line: Sent as a result (`out`), the others on `err`.
void report_outcome(const UploadOutcome& outcome, const std::filesystem::path& folder, Console& console);

}  // namespace lumo
