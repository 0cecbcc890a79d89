#pragma once
// Which window of an app shows its meeting.

#include <optional>
#include <string_view>
#include <vector>

#include "detect/app_rules.h"
#include "detect/process_tree.h"
#include "platform/window_list.h"

namespace lumo {

using platform::WindowHandle;
using platform::WindowInfo;

// Among the windows owned by a process named `exe` (ASCII case ignored; a window whose
// process is not in the table never counts), the one with the highest title_score above 0;
// on a tie the later one in list order. nullopt without exe or without such a window.
std::optional<WindowInfo> best_window(App app, const std::optional<std::string>& exe, const ProcessTable& table,
                                      const std::vector<WindowInfo>& windows);

// Whether the window still shows a meeting: always for the window the user picked in the
// desktop's dialog and for Zoom and Teams, otherwise when its current title names a meeting
// site.
bool is_meeting_window(App app, WindowHandle handle, platform::WindowSource& windows);

}  // namespace lumo
