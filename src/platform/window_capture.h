#pragma once
// Window capture facility: one capture session per window that keeps the most recent frame
// in CPU memory (the latest-frame slot). Windows: Windows Graphics Capture over Direct3D 11,
// or a GDI copy of the window where the WinRT class is missing; Linux: X11 (Composite), the
// screen-cast portal's PipeWire stream for the window picked in the desktop's dialog
// (kPickedWindow), or the simulated desktop's picture of the window.
//
// Threads: start() may be called from any thread; the capture then runs on a thread of its
// own, which is the only writer of the slot. ended() and stop() may be called from any one
// owner thread. The slot is shared by reference count, so it outlives the capture: the frame
// loop reads the last frame even after the capture has ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "platform/window_list.h"

namespace lumo::platform {

// The most recent frame of a capture. Writers and readers hold `mu` only while copying.
struct FrameSlot {
  std::mutex mu;
  std::vector<uint8_t> pixels;  // BGRA, rows of exactly width * 4 bytes, top row first
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t arrived = 0;  // frames delivered since the capture started; 0: none yet

  // Replaces the frame with `height` rows of `width` * 4 bytes read `row_pitch` bytes apart,
  // reusing the buffer when the size is unchanged, and counts one arrival. Takes the lock.
  void store(const uint8_t* rows, uint64_t width_px, uint64_t height_px, size_t row_pitch);
};

struct CaptureSettings {
  // false asks for no yellow capture border; true leaves the system default.
  bool border_default = false;
  // Frames are delivered at most this often.
  std::chrono::milliseconds min_update_interval{500};
};

// One running capture. Destroying it stops it (errors ignored).
class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  // True once the capture thread has finished by itself (the window closed, the capture
  // failed while running).
  virtual bool ended() = 0;
  // Tells the capture thread to quit and waits for it. A second call is a no-op.
  virtual Status stop() = 0;
};

class WindowCaptureSource {
 public:
  virtual ~WindowCaptureSource() = default;
  // Starts capturing `window` into `slot`. One attempt only: the caller decides on retries.
  virtual Result<std::unique_ptr<WindowCapture>> start(WindowHandle window, const CaptureSettings& settings,
                                                       std::shared_ptr<FrameSlot> slot) = 0;
};

}  // namespace lumo::platform
