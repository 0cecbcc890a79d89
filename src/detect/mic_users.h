#pragma once
// Which apps are using the microphone now: the consent store's "in use" stamps, plus the
// processes with an active capture session that the store does not name (a browser tab, a
// web view), each attributed to the app that hosts it. The engine never lists itself.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "detect/app_rules.h"
#include "detect/desktop.h"

namespace lumo {

struct MicUser {
  std::string id;  // the consent-store key name, or "pid:<root pid>:<root exe>"
  std::optional<std::string> exe;  // lowercase
  App app = App::kOutro;

  bool operator==(const MicUser&) const = default;
};

// Never fails: whatever cannot be read leaves its part of the answer out. Costs one
// consent-store read, one capture-session listing and one process snapshot. A failed
// capture-session listing (no sound server) is handed to `listing_error` when given, so a
// caller can say why it sees nobody.
std::vector<MicUser> mic_users(Desktop& desktop, std::optional<Error>* listing_error = nullptr);

}  // namespace lumo
