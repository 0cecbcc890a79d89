#pragma once
// The desktop's screen-cast portal (org.freedesktop.portal.ScreenCast on the session bus): a
// session in which the user picks a window in the desktop's own dialog, handed over as a
// PipeWire stream. Every call follows the portal's request pattern: the answer comes later as
// a Response signal on a request object whose path is known before the call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace lumo::platform::native_linux {

// Why no stream came.
enum class PortalFailure : uint8_t {
  kAbsent,   // no session bus, no portal, or a portal without screen casting
  kRefused,  // the user cancelled the dialog, or the portal refused
  kStopped,  // the capture was stopped while waiting
  kFailed,   // anything else: no answer in time, a malformed answer, a broken connection
};

struct PortalError {
  PortalFailure kind = PortalFailure::kFailed;
  std::string text;
};

struct PortalLimits {
  std::chrono::milliseconds call{25'000};    // each method call and the quick answers
  std::chrono::milliseconds choice{120'000};  // the user's choice in the dialog
};

// One screen-cast session; destroying it closes the session on the portal, which ends the
// stream.
class ScreenCastSession {
 public:
  virtual ~ScreenCastSession() = default;
  // The PipeWire remote (the caller takes it; -1 once taken) and the stream's node.
  virtual int take_pipewire_fd() = 0;
  virtual uint32_t node_id() const = 0;
  // The token to offer next time so the user is not asked again; empty when none was given.
  virtual const std::string& restore_token() const = 0;
  // Whether the portal has closed the session (the user stopped sharing, the desktop ended
  // it) or the bus is gone. Reads what has arrived without waiting; call from one thread.
  virtual bool closed() = 0;
};

struct PortalOpening {
  std::unique_ptr<ScreenCastSession> session;  // set on success
  std::optional<PortalError> error;            // set on failure
};

// Asks for one window (a monitor where the desktop offers no window), offering
// `restore_token` when given. Waits at most the limits; `stop` cuts any wait.
PortalOpening open_screencast(const std::optional<std::string>& restore_token, const PortalLimits& limits,
                              std::stop_token stop);

}  // namespace lumo::platform::native_linux
