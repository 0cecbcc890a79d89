#pragma once
// `flush`: uploads every meeting folder left in the queue, one after the other, in the order
// the directory lists them.
//
// A folder whose record has no ended_at and was written less than 120 s ago belongs to a
// recording still running and is skipped. An older one was left by a recording that died: it
// is recovered (ended_at from the record's file time, duration from the block counts,
// meta.recovered = true) and then uploaded. Each upload is interrupted when its bytes_sent
// has not grown for more than 90 s. When libcurl cannot be loaded or nothing listens at the
// service's address, the flush stops at the first meeting that meets it: the cause is said
// once, the meetings left are named by title and all stay queued.
//
// A folder another process is uploading (its envio.lock is held) is skipped and counted as
// still queued, and so is a folder whose meeting.json cannot be read or parsed: it is reported
// with its path and error and left untouched, and the folders after it are still sent. What
// an interrupted removal left in <queue>/.apagar is deleted first.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "api/api_client.h"
#include "core/cancellation.h"
#include "core/error.h"
#include "platform/clock.h"
#include "core/console.h"

namespace lumo {

inline constexpr std::chrono::seconds kRecordingWindow{120};
inline constexpr std::chrono::seconds kStallLimit{90};

struct FlushServices {
  platform::Clock& clock;               // wall clock for file ages, monotonic clock for stalls, sleeps
  std::function<bool()> delete_config;  // forgets the device credential after a 401
  Console& console;
  // Standard error is a terminal: a live progress line per meeting (queue/flush_progress.h).
  // Otherwise the output is the plain lines alone.
  bool progress_line = false;
  // The stop behind `cancelled`, when it has one: it ends the uploader's waits at once.
  const WaitableStop* wake = nullptr;
  // The login now ({"device_id", "account"}, null when unknown): a meeting recorded under
  // another device's login is named before it is sent under this one.
  std::function<Json()> login_identity = {};
  // A folder of the queue left alone, without a word (a recording's own, which its uploader
  // sends); with it given, a queue with nothing else says nothing either.
  std::optional<std::filesystem::path> skip;
};

// Fails with the number of meetings left when some could not be sent (damaged or busy ones
// included), and with "token recusado" after a 401.
Status flush_queue(const std::filesystem::path& queue_dir, const SignedInClientFactory& make_client,
                   const CancelCheck& cancelled, const FlushServices& env);

// What a meeting folder holds of its recording, sent or not: audio and video blocks in
// <track>/ and enviados/<track>/, frames in frames/ and (side files of sent ones) in
// enviados/frames/. Refused and unfinished files do not count; links are not followed.
struct RecordedCounts {
  uint64_t system = 0;
  uint64_t mic = 0;
  uint64_t video = 0;
  uint64_t frames = 0;
  uint64_t last_block = 0;  // the highest audio block number found

  bool nothing() const { return system == 0 && mic == 0 && video == 0 && frames == 0; }
};
RecordedCounts count_recorded(const std::filesystem::path& meeting_folder);

// A recording that died left ended_at null: close its record from what is on disk. Its
// `chunks` and `frames` are counted in the folder (meeting.json may lag the last finished
// block); `modified` is meeting.json's modification time.
void recover_meeting(class MeetingFile& meeting, std::chrono::system_clock::time_point modified);

}  // namespace lumo
