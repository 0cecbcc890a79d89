// Window capture on X11. Each capture has a connection and a thread of its own, so a display
// that goes away ends only the captures on it, and no lock is shared with the window list.
// The window is redirected (Composite, automatic: the server still draws it on screen) so its
// pixmap holds all of it even where other windows cover it; Damage says when it changed, and
// a frame is copied at most once per interval after a change.
// Redirecting a window that others cover, or mapping it again, hands the uncovered parts to
// the application to repaint (Expose); until it has, the pixmap holds the window's background
// there. So after an Expose the copy waits for the application's next drawing (Damage), for
// at most kRepaintWait.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/worker.h"
#include "platform/linux/native_parts.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_grab.h"
#include "platform/linux/x11_library.h"

namespace lumo::platform::native_linux {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr WindowHandle kMaxWindowId = 0x1FFFFFFF;
// The thread sleeps until the X socket or a stop wakes it; this bound only guards against a
// wake-up lost some way nobody foresaw. A window that showed nothing (unmapped) is looked at
// again no more often than kRetryNoFrame.
constexpr milliseconds kIdleWake{30'000};
constexpr milliseconds kRetryNoFrame{250};
constexpr milliseconds kRepaintWait{1'500};
// ICCCM WM_STATE values.
constexpr unsigned long kIconicState = 3;
constexpr std::chrono::seconds kStopLimit{5};

// Everything the capture thread owns; set up by start() before the thread runs.
struct CaptureState {
  std::unique_ptr<X11Connection> conn;
  Window window = 0;
  bool damage = false;  // false: no Damage extension, so a copy every interval
  int damage_event_base = 0;
  Damage damage_handle = 0;
  Atom wm_state = None, net_wm_state = None, net_wm_state_hidden = None;
  int wake_fd = -1;  // eventfd: a stop request makes it readable

  ~CaptureState() {
    if (wake_fd >= 0) close(wake_fd);
  }
};

std::string window_text(WindowHandle w) { return fmt::format("0x{:x}", w); }

Error no_such_window(WindowHandle w, const std::string& display) {
  const std::string note = wayland_note();
  return make_error("captura X11: a janela {} não existe no display {}{}{}", window_text(w), display,
                    note.empty() ? "" : "; ", note);
}

Result<std::shared_ptr<CaptureState>> set_up(WindowHandle handle) {
  auto st = std::make_shared<CaptureState>();
  LUMO_TRY(st->conn, X11Connection::open());
  Display* dpy = st->conn->display();
  const std::string& name = st->conn->name();
  st->window = Window(handle);

  // NameWindowPixmap came with Composite 0.2.
  int event_base = 0, error_base = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(dpy, &event_base, &error_base) || !XCompositeQueryVersion(dpy, &major, &minor) ||
      (major == 0 && minor < 2))
    return make_error("captura X11: o display {} não tem a extensão Composite 0.2", name);
  major = 1, minor = 1;
  st->damage = XDamageQueryExtension(dpy, &st->damage_event_base, &error_base) && XDamageQueryVersion(dpy, &major, &minor);

  X11ErrorTrap trap(dpy);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, st->window, &attrs)) {
    if (st->conn->lost()) return make_error("captura X11: conexão com o display {} perdida", name);
    return no_such_window(handle, name);
  }
  if (attrs.root == st->window) return make_error("captura X11: {} é a janela raiz, não a de um aplicativo", window_text(handle));
  if (attrs.c_class == InputOnly) return make_error("captura X11: a janela {} não tem imagem (InputOnly)", window_text(handle));
  if (auto why = X11WindowGrabber::unsupported_format(dpy, attrs))
    return make_error("captura X11: janela {}: {}", window_text(handle), *why);

  const char* names[] = {"WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"};
  Atom atoms[std::size(names)] = {};
  XInternAtoms(dpy, const_cast<char**>(names), int(std::size(names)), False, atoms);
  st->wm_state = atoms[0];
  st->net_wm_state = atoms[1];
  st->net_wm_state_hidden = atoms[2];
  // Structure: destroyed, resized, mapped. Properties: minimized and restored. Exposure: parts
  // the application has yet to paint.
  XSelectInput(dpy, st->window, StructureNotifyMask | PropertyChangeMask | ExposureMask);
  // NonEmpty: one event when the window goes from unchanged to changed; the thread subtracts
  // before each copy to hear of the next change. Made before the redirect, so the redirect's
  // exposures come after whatever the creation reports.
  if (st->damage) st->damage_handle = XDamageCreate(dpy, st->window, XDamageReportNonEmpty);
  XCompositeRedirectWindow(dpy, st->window, CompositeRedirectAutomatic);
  if (const int err = trap.sync(); err != Success) {
    if (st->conn->lost()) return make_error("captura X11: conexão com o display {} perdida", name);
    if (err == BadWindow) return no_such_window(handle, name);
    return make_error("captura X11: não foi possível acompanhar a janela {} ({})", window_text(handle),
                      x11_error_name(dpy, err));
  }
  st->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake_fd < 0) return make_error("captura X11: eventfd: {}", std::strerror(errno));
  return st;
}

// Minimized, as the window manager says: WM_STATE Iconic or _NET_WM_STATE_HIDDEN. Some window
// managers leave a minimized window mapped; its picture then is stale, not the meeting's.
bool minimized(const CaptureState& st) {
  Display* dpy = st.conn->display();
  X11ErrorTrap trap(dpy);
  auto read = [&](Atom name, Atom type, long longs, auto&& use) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool got = XGetWindowProperty(dpy, st.window, name, 0, longs, False, type, &actual, &format, &count, &after,
                                        &data) == Success &&
                     actual == type && format == 32;
    bool answer = false;
    if (got && data) answer = use(reinterpret_cast<const unsigned long*>(data), count);
    if (data) XFree(data);
    return answer;
  };
  if (read(st.wm_state, st.wm_state, 1, [](const unsigned long* v, unsigned long n) { return n >= 1 && v[0] == kIconicState; }))
    return true;
  return read(st.net_wm_state, XA_ATOM, 64, [&](const unsigned long* v, unsigned long n) {
    return std::find(v, v + n, st.net_wm_state_hidden) != v + n;
  });
}

int poll_timeout_ms(bool dirty, steady_clock::time_point due, steady_clock::time_point now) {
  if (!dirty) return int(kIdleWake.count());
  if (due <= now) return 0;
  const auto left = std::chrono::ceil<milliseconds>(due - now);
  return int(std::min(left, kIdleWake).count());
}

Result<Unit> run_capture(std::shared_ptr<CaptureState> st, milliseconds interval, std::shared_ptr<FrameSlot> slot,
                         std::stop_token stop) {
  Display* dpy = st->conn->display();
  const int wake_fd = st->wake_fd;
  std::stop_callback on_stop(stop, [wake_fd] {
    // Can only fail when the counter is full, and then the thread is already awake.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd, &one, sizeof one);
  });
  const int x_fd = ConnectionNumber(dpy);
  Result<Unit> outcome = Unit{};
  X11WindowGrabber grabber(dpy, st->window);
  bool dirty = true;  // the first frame at once
  bool hidden = minimized(*st);
  auto due = steady_clock::now();
  // Set while the application repaints what an Expose handed it: the copy waits until then.
  std::optional<steady_clock::time_point> repaint_by;
  bool window_gone = false;
  auto handle = [&](const XEvent& ev, bool damage_counts) {
    if (ev.type == DestroyNotify && ev.xdestroywindow.window == st->window) window_gone = true;
    if (ev.type == ConfigureNotify || ev.type == MapNotify) dirty = true;
    if (st->damage && ev.type == st->damage_event_base + XDamageNotify && damage_counts) {
      dirty = true;
      repaint_by.reset();
    }
    // A window shown again is looked at now, not after the pause for an unmapped one.
    if (ev.type == MapNotify) due = steady_clock::now();
    if (ev.type == Expose && !repaint_by) repaint_by = steady_clock::now() + kRepaintWait;
    if (ev.type == PropertyNotify && (ev.xproperty.atom == st->wm_state || ev.xproperty.atom == st->net_wm_state)) {
      hidden = minimized(*st);
      dirty = true;
    }
  };
  for (;;) {
    // XPending flushes the requests and reads what the socket holds into Xlib's queue.
    bool exposed = false;
    while (!st->conn->lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      exposed = exposed || ev.type == Expose;
      handle(ev, true);
    }
    if (exposed && st->damage && !st->conn->lost()) {
      // Only drawing after the Expose counts: clear what is known, and let the events raised
      // before the subtraction go by without counting their Damage.
      XDamageSubtract(dpy, st->damage_handle, None, None);
      XSync(dpy, False);
      while (!st->conn->lost() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev, false);
      }
    }
    if (st->conn->lost()) {
      outcome = make_error("captura X11: conexão com o display {} perdida", st->conn->name());
      break;
    }
    if (window_gone || stop.stop_requested()) break;

    auto now = steady_clock::now();
    if (repaint_by && now >= *repaint_by) repaint_by.reset();  // it did not draw: take what there is
    if (dirty && now >= due && !repaint_by) {
      // Before the copy, so a change during it raises a new event.
      if (st->damage) XDamageSubtract(dpy, st->damage_handle, None, None);
      const GrabOutcome got = hidden ? GrabOutcome::kNoFrame : grabber.grab(*slot);
      if (got == GrabOutcome::kGone) {
        if (st->conn->lost()) continue;  // reported at the top
        break;
      }
      now = steady_clock::now();
      if (got == GrabOutcome::kStored) {
        dirty = !st->damage;
        due = now + interval;
      } else if (hidden) {
        dirty = false;  // restoring changes the state properties, which wakes the loop
      } else {
        // Unmapped: keep the last frame and look again now and then, since a window manager
        // may unmap only its frame, which raises nothing on this window.
        due = now + std::max(interval, kRetryNoFrame);
      }
    }

    // Every round trip since the drain above (the copy, the window state) read whatever the
    // server had sent meanwhile into Xlib's queue, where poll() cannot see it; with
    // ReportNonEmpty the server then sends no further Damage until this one is answered, so
    // waiting on the socket would sleep through a window that keeps changing. The flush sends
    // a subtraction no round trip carried yet.
    XFlush(dpy);
    if (!st->conn->lost() && XEventsQueued(dpy, QueuedAlready) > 0) continue;
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = poll(fds, 2, poll_timeout_ms(dirty, repaint_by ? std::max(due, *repaint_by) : due, now));
    if (ready < 0 && errno != EINTR) {
      outcome = make_error("captura X11: poll: {}", std::strerror(errno));
      break;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = read(wake_fd, &count, sizeof count);
    }
    // A hang-up Xlib has not noticed yet shows at the next XPending; should it not, the
    // connection is unusable all the same.
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(fds[0].revents & POLLIN)) {
      outcome = make_error("captura X11: conexão com o display {} perdida", st->conn->name());
      break;
    }
  }
  return outcome;
}

class X11WindowCapture final : public WindowCapture {
 public:
  explicit X11WindowCapture(std::unique_ptr<Worker<Unit>> worker) : worker_(std::move(worker)) {}
  ~X11WindowCapture() override { (void)stop(); }

  bool ended() override { return worker_->finished(); }

  Status stop() override {
    if (stopped_) return ok_status();
    stopped_ = true;
    worker_->request_stop();
    if (!worker_->join_for(kStopLimit)) return make_error("a captura X11 não terminou em {} s", kStopLimit.count());
    auto r = worker_->take_result("pânico na captura X11");
    if (!r.ok()) return std::move(r).error();
    return ok_status();
  }

 private:
  std::unique_ptr<Worker<Unit>> worker_;
  bool stopped_ = false;
};

class X11CaptureSource final : public WindowCaptureSource {
 public:
  Result<std::unique_ptr<WindowCapture>> start(WindowHandle window, const CaptureSettings& settings,
                                               std::shared_ptr<FrameSlot> slot) override {
    // border_default has no meaning here: X draws no border around a captured window.
    if (window == 0 || window > kMaxWindowId)
      return make_error("captura X11: {} não é um identificador de janela X", window_text(window));
    if (!slot) return make_error("captura X11: sem destino para os quadros");
    LUMO_TRY(auto st, set_up(window));
    const milliseconds interval = std::max(settings.min_update_interval, milliseconds(1));
    LUMO_TRY(auto worker, Worker<Unit>::start("captura X11", [st = std::move(st), interval, slot](std::stop_token t) {
               return run_capture(st, interval, slot, t);
             }));
    return std::unique_ptr<WindowCapture>(new X11WindowCapture(std::move(worker)));
  }
};

}  // namespace

std::unique_ptr<WindowCaptureSource> make_x11_window_capture() { return std::make_unique<X11CaptureSource>(); }

}  // namespace lumo::platform::native_linux
