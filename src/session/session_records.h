#pragma once
// The JSON values a recording session composes (the create request body, the initial
// meeting record, the session description written to meta.json, the frames summary) and its
// live status line. Pure functions: the session hands in what it knows, nothing is read here.
// Every object keeps its members in byte order of their keys (Json sorts them).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_worker.h"
#include "core/json.h"
#include "core/tracks.h"
#include "detect/meetings.h"
#include "platform/local_time.h"

namespace lumo {


// "14/12/2026 10:05".
std::string local_date_time_text(const platform::LocalTime& t);

// {"channels":1,"codec","name","sample_rate":16000}: what the service receives, whatever the
// capture rate.
Json track_descriptor(const std::string& name, bool wav);

struct CreateBodyInput {
  std::optional<std::string> app;
  std::optional<std::string> platform;
  std::optional<std::string> window_title;
  std::string client_meeting_id;
  std::string started_at;
  bool wav = false;
  bool with_mic = true;
  platform::LocalTime local_now;  // for the default title
};

// The window title when there is one, else "Gravação <local date and time>".
std::string meeting_title(const std::optional<std::string>& window_title, const platform::LocalTime& local_now);

Json build_create_body(const CreateBodyInput& in);

// The meeting record a new meeting folder starts with.
Json build_initial_record(const std::string& base_url, const Json& create_body,
                          const std::optional<std::string>& meeting_id, const std::optional<std::string>& url,
                          bool wav);

// One entry of the description's `tracks`.
Json build_track_entry(const std::string& name, bool has_local_file, uint16_t channels, const CaptureSummary& summary,
                       uint32_t rate_hz);

// {"channels":1,"chunk_seconds":30,"codec","sample_rate":16000}.
Json build_upload_object(bool wav);

struct SessionDescriptionInput {
  std::vector<std::string> errors;
  std::optional<Json> frames;   // the frames thread's result; none when no frames thread ran
  std::optional<Json> meeting;  // the detection event (automatic mode)
  uint32_t rate_hz = 48000;
  std::string source;
  uint64_t started_unix = 0;
  std::vector<Json> tracks;
  bool has_meeting_folder = false;
  bool wav = false;
};

Json build_session_description(const SessionDescriptionInput& in);

// What the frames thread counted over every run of the frame loop.
struct FramesTotals {
  uint64_t arrived = 0;
  uint64_t saved = 0;
  double fps = 1.0;
  std::vector<std::string> windows;
};

Json build_frames_summary(const FramesTotals& totals);

// The frame count of a description's frames object: its `saved` member when it is an
// unsigned integer, else 0.
uint64_t saved_frames(const Json& frames);

// The agent state of a detected meeting being recorded since `since_unix` (spool/agent_state.h).
Json recording_state(const MeetingDetection& detection, uint64_t since_unix);

// "  silêncio      " below -70 dB, else "{:>4.0} dB {:<10}" with up to ten bars.
std::string meter_text(uint32_t peak);

// What the status line shows about the queue, when there is a meeting folder.
struct QueueView {
  size_t pending = 0;
  uint64_t bytes_sent = 0;
  bool offline = false;
};

// "\r{:>5}s  reunião <meter>  |  microfone <meter or —>" plus the queue part.
std::string status_line(uint64_t elapsed_s, uint32_t system_peak, std::optional<uint32_t> mic_peak,
                        const std::optional<QueueView>& queue);

// The status line for a terminal `columns` wide, followed by the three blanks it is printed
// with, in the last column at most: a line that wraps starts a new one every second. The full
// line when it fits; else shorter forms, the time as m:ss (h:mm:ss from an hour), then the
// meters without bars, then the line cut at the width.
std::string status_line_for_width(uint64_t elapsed_s, uint32_t system_peak, std::optional<uint32_t> mic_peak,
                                  const std::optional<QueueView>& queue, size_t columns);

}  // namespace lumo
