#pragma once
// The system's wake event for a cancellation: set from a signal handler (POSIX: a byte
// written with write(2) into a self-pipe) or a console control handler thread (Windows:
// SetEvent on a manual-reset event), waited for by any thread. When the system refuses one
// (no descriptor or handle left), the portable polling event stands in.

#include <memory>

#include "core/wake_event.h"

namespace lumo::platform {

std::unique_ptr<WakeEvent> make_wake_event();

}  // namespace lumo::platform
