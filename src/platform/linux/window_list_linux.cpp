// Top-level windows of the X display: the window manager's client list (EWMH) when one runs,
// else the mapped children of the root window. Titles from _NET_WM_NAME, else WM_NAME; the
// owner from _NET_WM_PID, else from the X-Resource extension (the pid of the connection that
// created the window, which the server knows for local clients).
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/linux/native_parts.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_text.h"
#include "platform/linux/x11_library.h"

namespace lumo::platform::native_linux {

namespace {

// Titles are read up to 4 KiB.
constexpr long kTitleLongs = 1024;
constexpr long kListLongs = 1 << 16;
// X resource ids have 29 bits; anything larger cannot name a window.
constexpr WindowHandle kMaxWindowId = 0x1FFFFFFF;

struct Atoms {
  Atom client_list_stacking = None, client_list = None, supporting_wm_check = None, net_wm_name = None,
       utf8_string = None, net_wm_pid = None, wm_state = None, compound_text = None;
};

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;                // format 8
  std::vector<unsigned long> items;  // format 16 or 32
  bool truncated = false;
};

// The property, or nullopt when it is absent, of another type than `type` (unless
// AnyPropertyType) or the window is gone.
std::optional<Property> read_property(Display* dpy, Window w, Atom name, Atom type, long max_longs) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(dpy, w, name, 0, max_longs, False, type, &actual, &format, &count, &after, &data);
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  if (got != Success || actual == None || (type != AnyPropertyType && actual != type)) return std::nullopt;
  Property p;
  p.type = actual;
  p.format = format;
  p.truncated = after > 0;
  if (!data) return p;
  if (format == 8) {
    p.bytes.assign(reinterpret_cast<const char*>(data), count);
  } else if (format == 16) {
    // Xlib hands 16- and 32-bit items back as short and long, whatever their wire size.
    const auto* v = reinterpret_cast<const unsigned short*>(data);
    p.items.assign(v, v + count);
  } else if (format == 32) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    p.items.assign(v, v + count);
  }
  return p;
}

std::string_view up_to_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

std::string title_of(Display* dpy, const Atoms& a, Window w) {
  if (auto p = read_property(dpy, w, a.net_wm_name, a.utf8_string, kTitleLongs); p && p->format == 8) {
    std::string_view text = up_to_nul(p->bytes);
    if (p->truncated) text = without_cut_sequence(text);
    if (!text.empty()) return utf8_repaired(text);
  }
  auto p = read_property(dpy, w, XA_WM_NAME, AnyPropertyType, kTitleLongs);
  if (!p || p->format != 8) return {};
  if (p->type == XA_STRING) return latin1_to_utf8(up_to_nul(p->bytes));
  if (p->type == a.compound_text) return compound_text_to_utf8(up_to_nul(p->bytes));
  std::string_view text = up_to_nul(p->bytes);
  if (p->truncated) text = without_cut_sequence(text);
  return utf8_repaired(text);
}

class X11Windows final : public WindowSource {
 public:
  std::vector<WindowInfo> visible_windows() override {
    std::lock_guard lock(mu_);
    note_wayland_once();
    std::vector<WindowInfo> out;
    if (!connect()) return out;
    {
      Display* dpy = conn_->display();
      X11ErrorTrap trap(dpy);  // a window may go at any moment: its requests then fail alone
      const Window root = DefaultRootWindow(dpy);
      if (auto listed = managed_windows(dpy, root)) {
        for (Window w : *listed) add(dpy, w, out);
      } else {
        for (Window w : root_children_top_first(dpy, root)) add(dpy, w, out);
      }
    }
    drop_if_lost();
    return out;
  }

  std::string window_title(WindowHandle handle) override {
    std::lock_guard lock(mu_);
    if (handle == 0 || handle > kMaxWindowId || !connect()) return {};
    std::string title;
    {
      X11ErrorTrap trap(conn_->display());
      title = title_of(conn_->display(), atoms_, Window(handle));
    }
    drop_if_lost();
    return title;
  }

 private:
  bool connect() {
    if (conn_) return true;
    auto c = X11Connection::open();
    if (!c.ok()) return false;
    conn_ = std::move(*c);
    Display* dpy = conn_->display();
    const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
                           "UTF8_STRING",  "_NET_WM_PID",  "WM_STATE", "COMPOUND_TEXT"};
    Atom got[std::size(names)] = {};
    XInternAtoms(dpy, const_cast<char**>(names), int(std::size(names)), False, got);
    atoms_ = Atoms{got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7]};
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Client ids (pids) came with version 1.2.
    xres_ = XResQueryExtension(dpy, &event_base, &error_base) && XResQueryVersion(dpy, &major, &minor) &&
            (major > 1 || (major == 1 && minor >= 2));
    drop_if_lost();
    return conn_ != nullptr;
  }

  // Only the thread that saw the loss may still use the connection, and this one holds `mu_`.
  void drop_if_lost() {
    if (conn_ && conn_->lost()) conn_.reset();
  }

  // The window manager's clients, top of the stack first; nullopt when no window manager
  // keeps the lists (or the one that did has gone, leaving them stale).
  std::optional<std::vector<Window>> managed_windows(Display* dpy, Window root) {
    if (auto check = read_property(dpy, root, atoms_.supporting_wm_check, XA_WINDOW, 1); check && !check->items.empty()) {
      auto self = read_property(dpy, Window(check->items[0]), atoms_.supporting_wm_check, XA_WINDOW, 1);
      if (!self || self->items.empty() || self->items[0] != check->items[0]) return std::nullopt;
    }
    auto list = read_property(dpy, root, atoms_.client_list_stacking, XA_WINDOW, kListLongs);
    // _NET_CLIENT_LIST is in mapping order: the newest last, most likely on top.
    if (!list) list = read_property(dpy, root, atoms_.client_list, XA_WINDOW, kListLongs);
    if (!list) return std::nullopt;
    return std::vector<Window>(list->items.rbegin(), list->items.rend());
  }

  // Without a window manager: the root's mapped children, top first. Where one of them is a
  // frame (some window manager left it, or reparents without EWMH), its client is the child
  // that carries WM_STATE.
  std::vector<Window> root_children_top_first(Display* dpy, Window root) {
    std::vector<Window> out;
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, root, &root_back, &parent, &children, &count)) return out;
    std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
    for (unsigned int i = count; i-- > 0;) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(dpy, children[i], &attrs)) continue;
      // Menus and tooltips are override-redirect; input-only windows show nothing.
      if (attrs.map_state != IsViewable || attrs.override_redirect || attrs.c_class == InputOnly) continue;
      out.push_back(client_of(dpy, children[i]));
    }
    return out;
  }

  Window client_of(Display* dpy, Window top) {
    if (read_property(dpy, top, atoms_.wm_state, atoms_.wm_state, 2)) return top;
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, top, &root_back, &parent, &children, &count)) return top;
    std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
    for (unsigned int i = count; i-- > 0;) {
      if (read_property(dpy, children[i], atoms_.wm_state, atoms_.wm_state, 2)) return children[i];
    }
    return top;
  }

  void add(Display* dpy, Window w, std::vector<WindowInfo>& out) {
    std::string title = title_of(dpy, atoms_, w);
    if (title.empty()) return;
    out.push_back({WindowHandle(w), owner_pid(dpy, w), std::move(title)});
  }

  uint32_t owner_pid(Display* dpy, Window w) {
    if (auto p = read_property(dpy, w, atoms_.net_wm_pid, XA_CARDINAL, 1); p && !p->items.empty() && p->items[0] != 0)
      return uint32_t(p->items[0]);
    if (!xres_) return 0;
    XResClientIdSpec client{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(dpy, 1, &client, &count, &ids) != Success) return 0;
    uint32_t pid = 0;
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&ids[i]) != XRES_CLIENT_ID_PID) continue;
      const pid_t p = XResGetClientPid(&ids[i]);
      if (p > 0) pid = uint32_t(p);
    }
    XResClientIdsDestroy(count, ids);
    return pid;
  }

  void note_wayland_once() {
    if (noted_wayland_) return;
    noted_wayland_ = true;
    const std::string note = wayland_note();
    if (note.empty()) return;
    std::fprintf(stderr, "janelas: %s\n", note.c_str());
    std::fflush(stderr);
  }

  std::mutex mu_;
  std::unique_ptr<X11Connection> conn_;
  Atoms atoms_;
  bool xres_ = false;
  bool noted_wayland_ = false;
};

}  // namespace

std::unique_ptr<WindowSource> make_x11_windows() { return std::make_unique<X11Windows>(); }

}  // namespace lumo::platform::native_linux
