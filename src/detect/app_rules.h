#pragma once
// Which app a consent-store name or executable belongs to, which meeting platform a window
// title or a browser tab's address shows, and how much a window's title looks like a
// meeting. All matching is on lowercased text.

#include <optional>
#include <string>
#include <string_view>

namespace lumo {

enum class App { kTeams = 1, kZoom, kChrome, kEdge, kFirefox, kSlack, kWebex, kWhatsapp, kOutro };
enum class MeetingPlatform { kMeet = 1, kZoomWeb, kTeamsWeb, kZoomApp, kTeamsApp };

// The keys used in records, events and tables ("teams", "zoom-web", ...).
std::string_view app_key(App app);
std::string_view platform_key(MeetingPlatform platform);

struct AppClass {
  App app = App::kOutro;
  // Lowercase executable name: a known Linux executable name itself ("chromium",
  // "teams-for-linux"), the part after the last '#' of a consent-store path name, else a
  // well-known default for Zoom and Teams.
  std::optional<std::string> exe;

  bool operator==(const AppClass&) const = default;
};

// `text` is a consent-store key name or an executable name (Windows or Linux; the Linux names
// are listed in docs/linux.md).
AppClass classify_app(std::string_view text);

// Zoom and Teams are their own platform whatever the title; other apps only when the title
// names a meeting site.
std::optional<MeetingPlatform> platform_of(App app, std::string_view title);

// The web meeting an http(s) address opens: a Meet room (meet.google.com/abc-defg-hij), a
// Teams meeting (teams.microsoft.com or teams.live.com joining paths) or Zoom's web client
// (app.zoom.us/wc/..., <any>.zoom.us/j/... or /wc/...). Hosts match exactly or as a
// subdomain; landing pages and other paths of these sites are not meetings.
std::optional<MeetingPlatform> platform_of_url(std::string_view url);

// 0 means "not a meeting window"; higher is more likely the meeting itself.
int title_score(App app, std::string_view title);

}  // namespace lumo
