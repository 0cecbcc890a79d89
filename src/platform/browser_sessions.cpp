/*
 * A session source that ignores the pid and executable name and always answers an empty list,
 * never an error.
 */
#include "platform/browser_sessions.h"

namespace lumo::platform {

namespace {

class NoBrowserSessions final : public BrowserSessionSource {
 public:
  Result<std::vector<BrowserSessionFile>> session_files(uint32_t, std::string_view) override {
    return std::vector<BrowserSessionFile>{};
  }
};

}  // namespace

std::unique_ptr<BrowserSessionSource> make_no_browser_sessions() { return std::make_unique<NoBrowserSessions>(); }

}  // namespace lumo::platform
