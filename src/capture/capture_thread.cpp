/*
 * Runs capture() as a Worker thread body. The mutable lambda owns the request and environment, and
 * it moves the request into capture() when the thread runs.
 */
#include "capture/capture_thread.h"

#include <utility>

namespace lumo {

Result<std::unique_ptr<Worker<CaptureSummary>>> start_capture(std::string name, CaptureRequest request,
                                                              CaptureEnvironment env) {
  return Worker<CaptureSummary>::start(
      std::move(name), [request = std::move(request), env = std::move(env)](std::stop_token) mutable {
        return capture(std::move(request), env);
      });
}

}  // namespace lumo
