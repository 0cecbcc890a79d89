#pragma once
// Browser session facility: the files in which a running browser records its open tabs
// (Chromium's `Sessions/Session_*`, Firefox's `recovery.jsonlz4`), as raw bytes. Reading
// them is this facility's job; what they say is detection's (detect/browser_tabs.h), which
// matches their addresses where a window title cannot be had (native Wayland windows, no
// display at all).
//
// Privacy: callers ask only for a browser that is using the microphone and drop the bytes
// once parsed; nothing here caches, logs or copies them. Any thread may call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumo::platform {

enum class SessionFormat {
  kChromiumSnss = 1,  // a Chromium-family session command log ("SNSS")
  kFirefoxMozLz4,     // Firefox's session store: "mozLz40\0", size, one LZ4 block of JSON
};

struct BrowserSessionFile {
  SessionFormat format = SessionFormat::kChromiumSnss;
  // The file's first bytes, at most a bounded prefix; a file cut there parses as far as it goes.
  std::string bytes;

  bool operator==(const BrowserSessionFile&) const = default;
};

class BrowserSessionSource {
 public:
  virtual ~BrowserSessionSource() = default;
  // The current session file of each profile the browser whose root process is `pid`
  // (executable file name `exe`) has open. An empty list when the browser is not one this
  // backend knows, keeps no such file, or the file belongs to an earlier run or another user;
  // an error when the process cannot be inspected.
  virtual Result<std::vector<BrowserSessionFile>> session_files(uint32_t pid, std::string_view exe) = 0;
};

// For desktops whose browser windows always have titles to read (Windows, the simulated
// desktop): no session files.
std::unique_ptr<BrowserSessionSource> make_no_browser_sessions();

}  // namespace lumo::platform
