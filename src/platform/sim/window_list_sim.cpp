// Stands in for EnumWindows and GetWindowTextW: the simulated desktop's "windows" section.
#include <limits>

#include "platform/sim/sim_desktop.h"
#include "platform/window_list.h"
#include "platform/sim/sim_parts.h"

namespace lumo::platform {

namespace {

// Windows without an explicit "hwnd" get one from their position; never 0 (no window).
constexpr WindowHandle kFirstImplicitHandle = 0x10000;

struct SimWindow {
  WindowInfo info;
  bool visible = true;
};

// A damaged desktop or section gives no windows, as a failed EnumWindows gives none.
std::vector<SimWindow> read_windows() {
  std::vector<SimWindow> out;
  auto section = sim::read_section("windows");
  if (!section.ok() || !section->is_array()) return out;
  WindowHandle implicit = kFirstImplicitHandle;
  for (const Json& w : *section) {
    const WindowHandle position_handle = implicit;
    implicit += 4;
    if (!w.is_object()) continue;
    SimWindow win;
    win.info.handle = json_uint(w, "hwnd").value_or(position_handle);
    const auto pid = json_uint(w, "pid").value_or(0);
    win.info.owner_pid = pid > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(pid);
    win.info.title = json_string(w, "title").value_or("");
    win.visible = json_bool(w, "visible").value_or(true);
    out.push_back(std::move(win));
  }
  return out;
}

class SimWindows final : public WindowSource {
 public:
  std::vector<WindowInfo> visible_windows() override {
    std::vector<WindowInfo> out;
    for (auto& w : read_windows())
      if (w.visible && !w.info.title.empty()) out.push_back(std::move(w.info));
    return out;
  }

  std::string window_title(WindowHandle handle) override {
    if (handle == 0) return {};
    for (auto& w : read_windows())
      if (w.info.handle == handle) return std::move(w.info.title);
    return {};
  }
};

}  // namespace

namespace sim {
std::unique_ptr<WindowSource> make_sim_windows() { return std::make_unique<SimWindows>(); }
}  // namespace sim

}  // namespace lumo::platform
