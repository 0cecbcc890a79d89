#include "frames/window_choice.h"

#include <fmt/format.h>

#include "core/lowercase.h"
#include "detect/meeting_window.h"
#include "detect/process_tree.h"

namespace lumo {

namespace {

// Some("…") with the text quoted and escaped, or None: the form the message has always had.
std::string debug_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += char(c);
    }
  }
  return out + "\")";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<WindowChoice> choose_window(const std::optional<std::string>& title, const std::optional<std::string>& process,
                                   platform::ProcessTableSource& processes, platform::WindowSource& windows,
                                   Console& console) {
  LUMO_TRY(auto snapshot, processes.snapshot());
  const ProcessTable table(snapshot);
  const auto listed = windows.visible_windows();

  std::optional<WindowInfo> chosen;
  if (process && !title) {
    // Windows names are given without ".exe"; Linux executables have no suffix at all.
    std::string exe = *process;
    if (!ends_with(to_lower(exe), ".exe") && find_roots(table, exe).empty()) exe += ".exe";
    chosen = best_window(classify_app(exe).app, exe, table, listed);
  } else if (title) {
    const std::string wanted = to_lower(*title);
    const std::string wanted_exe = process ? to_lower(*process) : std::string();
    for (const auto& w : listed) {
      if (to_lower(w.title).find(wanted) == std::string::npos) continue;
      if (process) {
        const ProcessEntry* owner = table.find(w.owner_pid);
        if (!owner || !to_lower(owner->name).starts_with(wanted_exe)) continue;
      }
      chosen = w;
      break;
    }
  } else if (!listed.empty()) {
    chosen = listed.front();
  }

  if (!chosen && process && windows.offers_picked_window()) {
    // The desktop lists no window of the app (a Wayland client): the user picks it in the
    // desktop's own dialog when the capture starts.
    const std::string exe = to_lower(*process);
    console.err("janela: a escolhida no diálogo de compartilhamento da área de trabalho\n");
    return WindowChoice{platform::kPickedWindow, classify_app(exe).app, std::string()};
  }
  if (!chosen)
    return make_error("nenhuma janela encontrada para título={} processo={}", debug_text(title), debug_text(process));

  console.err(fmt::format("janela: \"{}\"\n", chosen->title));
  const ProcessEntry* owner = table.find(chosen->owner_pid);
  return WindowChoice{chosen->handle, owner ? classify_app(owner->name).app : App::kOutro, chosen->title};
}

}  // namespace lumo
