#pragma once
// Meetings seen on the desktop: every app using the microphone, with its best window, its
// platform and the process tree to record; the choice of the one to record; and the JSON
// events the engine prints for them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "detect/app_rules.h"
#include "detect/desktop.h"

namespace lumo {

struct MeetingDetection {
  std::string id;  // the microphone user's id; stays the same across passes
  std::optional<std::string> exe;
  App app = App::kOutro;
  std::optional<std::string> title;  // of the best window
  // The instance holding the microphone when its capture session names it, else the lowest
  // pid among the running instances of exe.
  std::optional<uint32_t> root_pid;
  std::optional<MeetingPlatform> platform;

  bool operator==(const MeetingDetection&) const = default;
};

// What a pass could not look at, so a caller that finds no meeting can say why.
struct DetectionGaps {
  // The capture-session listing failed (no sound server): no app is seen on the microphone.
  std::optional<Error> sessions;
  // Browsers on the microphone in which no window title and no open tab shows a meeting
  // site, by microphone user id; `no_windows` when the window list was empty (no display, or
  // only native Wayland windows).
  std::vector<std::string> unrecognised_browsers;
  bool no_windows = false;
};

// One detection per microphone user, in mic_users order. With no microphone user it reads
// nothing else (no process snapshot, no window list). A failed snapshot gives detections
// without root_pid. A browser whose window shows no meeting site takes its platform and title
// from the first open tab at a meeting address, as its session files record them.
std::vector<MeetingDetection> detect_meetings(Desktop& desktop, DetectionGaps* gaps = nullptr);

// The first detection worth recording: it has a root process, a known app, and, for a
// browser, a window or tab showing a meeting site.
std::optional<MeetingDetection> choose_meeting(const std::vector<MeetingDetection>& detections);

// {"app","at","event":"meeting_started","id","platform","root_pid","title"}; absent parts are null.
Json detection_event(const MeetingDetection& detection, std::chrono::system_clock::time_point now);

// {"at","event":"meeting_ended","id"}.
Json meeting_ended_event(const std::string& id, std::chrono::system_clock::time_point now);

}  // namespace lumo
