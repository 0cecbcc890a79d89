#include "detect/meetings.h"

#include "core/text.h"
#include "detect/meeting_window.h"
#include "detect/mic_users.h"
#include "detect/process_tree.h"

namespace lumo {

std::vector<MeetingDetection> detect_meetings(Desktop& desktop) {
  std::vector<MeetingDetection> out;
  const auto users = mic_users(desktop);
  if (users.empty()) return out;

  auto snapshot = desktop.processes.snapshot();
  const ProcessTable table = snapshot.ok() ? ProcessTable(*snapshot) : ProcessTable();
  const auto windows = desktop.windows.visible_windows();

  for (const auto& u : users) {
    MeetingDetection d{u.id, u.exe, u.app, std::nullopt, std::nullopt, std::nullopt};
    if (u.exe && !u.exe->empty()) {
      const auto roots = find_roots(table, *u.exe);
      if (!roots.empty()) d.root_pid = roots.front().pid;
    }
    if (auto w = best_window(u.app, u.exe, table, windows)) {
      d.platform = platform_of(u.app, w->title);
      d.title = std::move(w->title);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<MeetingDetection> choose_meeting(const std::vector<MeetingDetection>& detections) {
  for (const auto& d : detections) {
    if (!d.root_pid || d.app == App::outro) continue;
    const bool browser = d.app == App::edge || d.app == App::chrome || d.app == App::firefox;
    if (browser && !d.platform) continue;
    return d;
  }
  return std::nullopt;
}

Json detection_event(const MeetingDetection& d, std::chrono::system_clock::time_point now) {
  Json e = Json::object();
  e["app"] = app_key(d.app);
  e["at"] = unix_seconds(now);
  e["event"] = "meeting_started";
  e["id"] = d.id;
  e["platform"] = d.platform ? Json(platform_key(*d.platform)) : Json();
  e["root_pid"] = d.root_pid ? Json(*d.root_pid) : Json();
  e["title"] = d.title ? Json(*d.title) : Json();
  return e;
}

Json meeting_ended_event(const std::string& id, std::chrono::system_clock::time_point now) {
  Json e = Json::object();
  e["at"] = unix_seconds(now);
  e["event"] = "meeting_ended";
  e["id"] = id;
  return e;
}

}  // namespace lumo
