#pragma once
// Choosing the window to capture from a title and/or a process name.

#include <optional>
#include <string>

#include "core/console.h"
#include "core/error.h"
#include "detect/app_rules.h"
#include "platform/process_table.h"
#include "platform/window_list.h"

namespace lumo {

struct WindowChoice {
  platform::WindowHandle handle = 0;
  App app = App::kOutro;  // of the window's owning process; outro when it is not in the table
  std::string title;     // the title the window had when it was chosen
};

// - process alone: `best_window` for the app of "<process>.exe" (".exe" added unless present);
// - title (with or without process): the first listed window whose title contains `title`
//   (case ignored) and, with a process, whose owner's executable name begins with `process`
//   (case ignored, no ".exe" added);
// - neither: the first listed window.
// When none is found, a process was asked for and the desktop offers a picked window
// (WindowSource::offers_picked_window), the choice is platform::kPickedWindow with the app of
// that process name and no title.
// On success prints "janela: \"<title>\"\n" on `console`'s err. Fails with the process
// table's error, or "nenhuma janela encontrada para título=None processo=Some(\"zoom\")"
// (and the like).
// Any thread may call.
Result<WindowChoice> choose_window(const std::optional<std::string>& title, const std::optional<std::string>& process,
                                   platform::ProcessTableSource& processes, platform::WindowSource& windows,
                                   Console& console);

}  // namespace lumo
