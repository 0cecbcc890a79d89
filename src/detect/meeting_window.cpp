#include "detect/meeting_window.h"

#include "core/lowercase.h"
#include "core/text.h"

namespace lumo {

std::optional<WindowInfo> best_window(App app, const std::optional<std::string>& exe, const ProcessTable& table,
                                      const std::vector<WindowInfo>& windows) {
  if (!exe) return std::nullopt;
  const WindowInfo* best = nullptr;
  int best_score = 0;
  for (const auto& w : windows) {
    const ProcessEntry* owner = table.find(w.owner_pid);
    if (!owner || !ascii_iequals(owner->name, *exe)) continue;
    const int score = title_score(app, w.title);
    if (score > 0 && score >= best_score) {
      best = &w;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

bool is_meeting_window(App app, WindowHandle handle, platform::WindowSource& windows) {
  // The window the user picked shows what they chose to share: the recording's own detection
  // decides when the meeting ends.
  if (handle == platform::kPickedWindow) return true;
  if (app == App::kZoom || app == App::kTeams) return true;
  return platform_of(app, windows.window_title(handle)).has_value();
}

}  // namespace lumo
