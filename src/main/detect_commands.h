#pragma once
// The diagnostic commands over meeting detection: `detect` prints one JSON line per meeting
// that starts or ends; `list` prints the playback sessions with their capture roots and the
// apps using the microphone. Both write results to the console's `out` and progress to its
// `err`.

#include "core/cancellation.h"
#include "core/console.h"
#include "core/error.h"
#include "detect/desktop.h"
#include "platform/clock.h"

namespace lumo {

// Passes every 2 s until `cancel` is raised (noticed within 100 ms, also while sleeping).
// Lines are flushed one by one so a reader on a pipe sees each event as it happens.
Status run_detect(Desktop& desktop, Cancellation& cancel, platform::Clock& clock, Console& console);

// Fails only when the process snapshot or the playback-session listing fails.
Status run_list(Desktop& desktop, Console& console);

}  // namespace lumo
