#pragma once
// The capture worker on a thread of its own, started through the one worker primitive.
//
// Ownership: the worker owns the request (the track writer, the shared stop flag and peak
// meter) and a copy of the environment. The environment's endpoints and clock must live as long
// as the process (the services chosen in the entry do): a capture that misses its join
// deadline is left behind and may still use them.

#include <memory>
#include <string>

#include "capture/capture_worker.h"
#include "core/worker.h"

namespace lumo {

// Starts `capture(request, env)` as a worker named `name`; an error when no thread can be had.
// An exception escaping the capture is recorded as a crash (see Worker).
Result<std::unique_ptr<Worker<CaptureSummary>>> start_capture(std::string name, CaptureRequest request,
                                                              CaptureEnvironment env);

}  // namespace lumo
