#pragma once
// One connection to the X display named by $DISPLAY, made safe for a long-lived process:
// Xlib's default handlers end the process on any protocol error and on a lost connection;
// here a protocol error is caught by an X11ErrorTrap on the thread that made the request, and
// a lost connection only marks its X11Connection lost.
//
// The handlers are process-wide and installed on the first connection: connections opened
// elsewhere in the process keep the handlers installed before (Xlib's own by default), and
// code that replaces the handlers later must pass our connections' errors on.
//
// Threads: Xlib is put in thread-safe mode before the first connection. A connection is used
// by one thread at a time (the owner serialises); after a loss, the thread that noticed it is
// the only one Xlib lets touch the connection again, so that thread destroys it.

#include <atomic>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/linux/x11_xlib.h"

namespace lumo::platform::native_linux {

class X11Connection {
 public:
  // Connects to $DISPLAY. Fails with "sem display X: <why>" when the variable is unset or the
  // server refuses; under a Wayland session the text adds that native Wayland windows are
  // out of reach.
  static Result<std::unique_ptr<X11Connection>> open();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return dpy_; }
  // The display's name as the user wrote it (":0").
  const std::string& name() const { return name_; }
  // True once the server went away; every later request fails at once.
  bool lost() const { return lost_.load(); }

 private:
  X11Connection(Display* dpy, std::string name);
  Display* dpy_;
  std::string name_;
  std::atomic<bool> lost_{false};
};

// Catches the protocol errors of requests made on `dpy` by this thread while it lives (nested
// traps: the innermost one for that display gets them).
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* dpy);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits for the server to answer every request made so far; the first error code caught
  // (Success when none).
  int sync();
  // The first error code caught so far, without waiting.
  int error() const { return error_; }
  // Forgets what was caught.
  void clear() { error_ = Success; }

 private:
  friend int on_x_error(Display*, XErrorEvent*);
  Display* dpy_;
  X11ErrorTrap* outer_;
  int error_ = Success;
};

// The protocol error's name ("BadWindow").
std::string x11_error_name(Display* dpy, int code);

// Under a Wayland session (WAYLAND_DISPLAY set), the one line that says native Wayland windows
// are neither listed nor captured; empty otherwise.
std::string wayland_note();

}  // namespace lumo::platform::native_linux
