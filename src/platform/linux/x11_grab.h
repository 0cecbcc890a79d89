#pragma once
// Copies one window's picture into a FrameSlot: the window's Composite pixmap read through
// MIT-SHM (a shared segment sized to the window, made again when the size changes), so
// windows covering it do not show and no pixel crosses the socket. The window must already be
// redirected (XCompositeRedirectWindow) on the same connection.
//
// Threads: the owner of the connection only. Destroy the grabber before the connection.

#include <optional>
#include <string>

#include "platform/linux/x11_xlib.h"
#include "platform/window_capture.h"

namespace lumo::platform::native_linux {

enum class GrabOutcome {
  kStored = 1,  // a frame went into the slot
  kNoFrame,     // nothing to copy now (unmapped or minimized, resized during the copy)
  kGone,        // the window no longer exists (or the connection is lost)
};

class X11WindowGrabber {
 public:
  X11WindowGrabber(Display* dpy, Window window);
  ~X11WindowGrabber();
  X11WindowGrabber(const X11WindowGrabber&) = delete;
  X11WindowGrabber& operator=(const X11WindowGrabber&) = delete;

  // Why frames of a window with these attributes cannot be read as BGRA; nullopt when they
  // can (depth 24 or 32, 8 bits per channel in B, G, R order, 32 bits per pixel).
  static std::optional<std::string> unsupported_format(Display* dpy, const XWindowAttributes& attrs);

  // Copies the window as it is now, with alpha forced to 255.
  GrabOutcome grab(FrameSlot& slot);

  // False once the shared segment could not be used (a remote server, another IPC
  // namespace): frames then come through the socket, which costs more.
  bool shared_memory() const { return shm_usable_; }

 private:
  bool prepare_shm_image(Visual* visual, int depth, int width, int height);
  void release_shm_image();
  GrabOutcome read_through_socket(Pixmap pixmap, int x, int y, int width, int height, FrameSlot& slot);

  Display* dpy_;
  Window window_;
  bool shm_usable_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
};

}  // namespace lumo::platform::native_linux
