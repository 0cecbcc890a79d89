#pragma once
// The PipeWire stream a screen-cast portal hands over: raw video in shared memory, converted
// to BGRA rows for the latest-frame slot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/error.h"
#include "platform/window_capture.h"

namespace lumo::platform::native_linux {

enum class StreamEnd : uint8_t {
  kStopped,  // `stop` was requested
  kClosed,   // the other side ended the stream (the window closed, sharing was stopped)
};

// Connects to the PipeWire remote `fd` (taken, closed in every case) and follows node `node`,
// storing a frame in `slot` at most once per `interval`, until `stop`, the stream's end, or
// `source_closed` (asked about every 100 ms) says the source went away. A stream that offers
// no format this code reads (only DMA-BUF, an unknown pixel layout) is an error that says so.
Result<StreamEnd> run_screencast_stream(int fd, uint32_t node, std::chrono::milliseconds interval,
                                        std::shared_ptr<FrameSlot> slot, std::stop_token stop,
                                        const std::function<bool()>& source_closed);

}  // namespace lumo::platform::native_linux
