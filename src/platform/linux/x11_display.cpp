#include "platform/linux/x11_display.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "platform/environment.h"
#include "platform/linux/x11_library.h"

namespace lumo::platform::native_linux {

// Befriended by X11ErrorTrap; installed as Xlib's error handler.
int on_x_error(Display* dpy, XErrorEvent* event);

namespace {

thread_local X11ErrorTrap* t_innermost_trap = nullptr;

// The handlers are process-wide; connections that are not ours keep Xlib's behaviour.
std::mutex g_ours_mu;
// A multiset: a closed connection's address may come back for a new one before it is erased.
std::multiset<Display*> g_ours;
// Atomic: a foreign connection's thread may call a handler while they are being set.
std::atomic<XErrorHandler> g_previous_error_handler{nullptr};
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};

bool is_ours(Display* dpy) {
  std::lock_guard lock(g_ours_mu);
  return g_ours.count(dpy) != 0;
}

int on_io_error(Display* dpy) {
  // Ours: stay quiet and let the exit handler below mark the connection lost.
  if (const XIOErrorHandler previous = g_previous_io_handler.load(); previous && !is_ours(dpy)) return previous(dpy);
  return 0;
}

// Replaces Xlib's exit(1) for our connections (libX11 1.7 on): the connection becomes lost
// and every later request on it returns at once. On this way back Xlib leaves the display
// locked for the noticing thread alone and releases its mutex once more than it took it
// (ThreadSanitizer reports that; glibc's plain mutex shrugs it off), hence the one-thread rule
// after a loss.
void on_io_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    g_previous_error_handler.store(XSetErrorHandler(on_x_error));
    g_previous_io_handler.store(XSetIOErrorHandler(on_io_error));
  });
}

}  // namespace

int on_x_error(Display* dpy, XErrorEvent* event) {
  for (X11ErrorTrap* t = t_innermost_trap; t; t = t->outer_) {
    if (t->dpy_ != dpy) continue;
    if (t->error_ == Success) t->error_ = event->error_code;
    return 0;
  }
  // An error of ours nobody waits for (a late answer to a request already given up on) is
  // of no use; someone else's connection keeps its own handling.
  if (const XErrorHandler previous = g_previous_error_handler.load(); previous && !is_ours(dpy))
    return previous(dpy, event);
  return 0;
}

Result<std::unique_ptr<X11Connection>> X11Connection::open() {
  if (auto loaded = load_x11(); !loaded.ok()) return make_error("sem display X: {}", loaded.error());
  prepare_xlib();
  const auto name = env_var("DISPLAY");
  std::string why;
  Display* dpy = nullptr;
  if (!name || name->empty()) {
    why = "a variável DISPLAY não está definida";
  } else {
    dpy = XOpenDisplay(name->c_str());
    if (!dpy) why = fmt::format("não foi possível conectar a {}", *name);
  }
  if (!dpy) {
    const std::string note = wayland_note();
    return make_error("sem display X: {}{}{}", why, note.empty() ? "" : "; ", note);
  }
  std::unique_ptr<X11Connection> c(new X11Connection(dpy, *name));
  XSetIOErrorExitHandler(dpy, on_io_exit, &c->lost_);
  return c;
}

X11Connection::X11Connection(Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {
  std::lock_guard lock(g_ours_mu);
  g_ours.insert(dpy);
}

X11Connection::~X11Connection() {
  XCloseDisplay(dpy_);
  std::lock_guard lock(g_ours_mu);
  g_ours.erase(g_ours.find(dpy_));
}

X11ErrorTrap::X11ErrorTrap(Display* dpy) : dpy_(dpy), outer_(t_innermost_trap) { t_innermost_trap = this; }

X11ErrorTrap::~X11ErrorTrap() { t_innermost_trap = outer_; }

int X11ErrorTrap::sync() {
  XSync(dpy_, False);
  return error_;
}

std::string x11_error_name(Display* dpy, int code) {
  char text[128] = {};
  XGetErrorText(dpy, code, text, sizeof text);
  return text[0] ? std::string(text) : fmt::format("erro X {}", code);
}

std::string wayland_note() {
  const auto wayland = env_var("WAYLAND_DISPLAY");
  if (!wayland || wayland->empty()) return {};
  return "sessão Wayland: só janelas do Xwayland são listadas; a de um app nativo do Wayland é escolhida no diálogo de "
         "compartilhamento da área de trabalho (portal de captura de tela)";
}

}  // namespace lumo::platform::native_linux
