#include "detect/meetings.h"

#include "core/text.h"
#include "detect/browser_tabs.h"
#include "detect/meeting_window.h"
#include "detect/mic_users.h"
#include "detect/process_tree.h"

namespace lumo {

namespace {

// A user found through its capture session carries its app's root in its id
// ("pid:<root>:<exe>"); that root, when it still runs, is the instance that holds the
// microphone, whatever other instances of the same program run (two browsers, another
// user's).
std::optional<uint32_t> root_in_id(std::string_view id) {
  if (!id.starts_with("pid:")) return std::nullopt;
  id.remove_prefix(4);
  const auto colon = id.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  uint32_t pid = 0;
  for (char c : id.substr(0, colon)) {
    if (c < '0' || c > '9' || pid > (UINT32_MAX - 9) / 10) return std::nullopt;
    pid = pid * 10 + static_cast<uint32_t>(c - '0');
  }
  return pid;
}

bool is_browser(App app) { return app == App::kEdge || app == App::kChrome || app == App::kFirefox; }

// Where the browser's windows cannot be read (native Wayland, no display), the tabs it
// records tell which site it is on: the first tab at a meeting address names the platform.
void platform_from_tabs(platform::BrowserSessionSource& sessions, uint32_t root_pid, const std::string& exe,
                        MeetingDetection& d) {
  auto files = sessions.session_files(root_pid, exe);
  if (!files.ok()) return;
  for (auto& tab : browser_tabs(*files)) {
    if (const auto platform = platform_of_url(tab.url)) {
      d.platform = platform;
      d.title = tab.title.empty() ? std::move(tab.url) : std::move(tab.title);
      return;
    }
  }
}

}  // namespace

std::vector<MeetingDetection> detect_meetings(Desktop& desktop, DetectionGaps* gaps) {
  std::vector<MeetingDetection> out;
  const auto users = mic_users(desktop, gaps ? &gaps->sessions : nullptr);
  if (users.empty()) return out;

  auto snapshot = desktop.processes.snapshot();
  const ProcessTable table = snapshot.ok() ? ProcessTable(*snapshot) : ProcessTable();
  const auto windows = desktop.windows.visible_windows();
  if (gaps) gaps->no_windows = windows.empty();

  for (const auto& u : users) {
    MeetingDetection d{u.id, u.exe, u.app, std::nullopt, std::nullopt, std::nullopt};
    if (u.exe && !u.exe->empty()) {
      const auto roots = find_roots(table, *u.exe);
      if (!roots.empty()) d.root_pid = roots.front().pid;
      if (const auto own = root_in_id(u.id)) {
        for (const auto& r : roots) {
          if (r.pid == *own) d.root_pid = r.pid;
        }
      }
    }
    if (auto w = best_window(u.app, u.exe, table, windows)) {
      d.platform = platform_of(u.app, w->title);
      d.title = std::move(w->title);
    }
    if (!d.platform && is_browser(u.app) && d.root_pid && u.exe)
      platform_from_tabs(desktop.browser_sessions, *d.root_pid, *u.exe, d);
    if (gaps && !d.platform && is_browser(u.app)) gaps->unrecognised_browsers.push_back(d.exe.value_or(d.id));
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<MeetingDetection> choose_meeting(const std::vector<MeetingDetection>& detections) {
  for (const auto& d : detections) {
    if (!d.root_pid || d.app == App::kOutro) continue;
    if (is_browser(d.app) && !d.platform) continue;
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
