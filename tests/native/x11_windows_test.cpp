// The X11 window list and window capture against a private Xvfb (and openbox where a window
// manager matters). The test draws its own windows with Xlib: solid colours, titles and pids
// set as properties.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/native_parts.h"
#include "platform/linux/x11_text.h"
#include "platform/linux/x11_xlib.h"
#include "support/temp_dir.h"

namespace lumo::platform::native_linux {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned long kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;

// Polls `done` every 20 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A child process stopped by pid when the object goes (SIGTERM, then SIGKILL), and killed by
// the kernel should the test process die first.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // `keep_fd` stays open in the child (for -displayfd); output goes to `log`.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log, int keep_fd = -1) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out, 1);
      dup2(out, 2);
      if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out);
    return pid_ > 0;
  }

  // As a crash would: no chance to say goodbye to clients.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// Once per process: errors on the test's own connections are ignored and a lost server does
// not end the process (the backend's handlers pass those connections on to these).
void quiet_test_connections() {
  static const bool once = [] {
    XInitThreads();
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSetIOErrorHandler([](Display*) { return 0; });
    return true;
  }();
  (void)once;
}

// Before any test, so the backend's handlers, installed later, pass the test's connections
// on to these.
class QuietConnections : public ::testing::Environment {
 public:
  void SetUp() override { quiet_test_connections(); }
};
const auto* const g_quiet = ::testing::AddGlobalTestEnvironment(new QuietConnections);

// The test's own client: makes and changes windows.
class Client {
 public:
  explicit Client(const std::string& display) {
    quiet_test_connections();
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_) XSetIOErrorExitHandler(dpy_, [](Display*, void*) {}, nullptr);
  }
  ~Client() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Display* dpy() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

  struct NewWindow {
    std::optional<std::string> net_wm_name;  // UTF8_STRING
    std::optional<std::string> wm_name;
    Atom wm_name_type = XA_STRING;
    std::optional<uint32_t> pid;
    unsigned long colour = kRed;
    int x = 0, y = 0, width = 320, height = 240;
    bool map = true;
    Window parent = 0;  // 0: the root
  };

  Window make(const NewWindow& s) {
    const Window w = XCreateSimpleWindow(dpy_, s.parent ? s.parent : root(), s.x, s.y, unsigned(s.width),
                                         unsigned(s.height), 0, 0, s.colour);
    if (s.net_wm_name) set_bytes(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), *s.net_wm_name);
    if (s.wm_name) set_bytes(w, XA_WM_NAME, s.wm_name_type, *s.wm_name);
    if (s.pid) {
      const long pid = long(*s.pid);
      XChangeProperty(dpy_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (s.map) XMapWindow(dpy_, w);
    XSync(dpy_, False);
    return w;
  }

  void set_bytes(Window w, Atom name, Atom type, const std::string& bytes) {
    XChangeProperty(dpy_, w, name, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                    int(bytes.size()));
    XSync(dpy_, False);
  }

  void paint(Window w, unsigned long colour) {
    XSetWindowBackground(dpy_, w, colour);
    XClearWindow(dpy_, w);
    XSync(dpy_, False);
  }

  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // Asks the window manager to make `w` the active (and top) window, as a pager would.
  void activate(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
};

// A private X server: Xvfb picks a free display number itself (-displayfd) and writes it
// once it accepts connections.
class XServer {
 public:
  explicit XServer(const fs::path& dir) : dir_(dir) {}

  bool start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const bool started =
        xvfb_.start({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     "-noreset"},
                    {"PATH=/usr/bin:/bin"}, dir_ / "xvfb.log", fds[1]);
    close(fds[1]);
    std::string number;
    if (started) {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < until && (number.empty() || number.back() != '\n')) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[16];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, size_t(n));
      }
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') return false;
    name_ = ":" + number.substr(0, number.size() - 1);
    return true;
  }

  // openbox on this display; true once it manages a window mapped after it started. Its
  // check window appears before it handles map requests, and a request it gets that early
  // may be dropped, so the probe is mapped again until the window manager takes it.
  bool start_window_manager(Client& client) {
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    if (!openbox_.start({"/usr/bin/openbox", "--sm-disable"},
                        {"DISPLAY=" + name_, "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                         "XDG_CACHE_HOME=" + (home / ".cache").string(), "PATH=/usr/bin:/bin"},
                        dir_ / "openbox.log"))
      return false;
    Display* dpy = client.dpy();
    const Window probe = XCreateSimpleWindow(dpy, client.root(), 0, 0, 10, 10, 0, 0, 0);
    const Atom wm_state = client.atom("WM_STATE");
    bool managed = false;
    for (int attempt = 0; attempt < 20 && !managed; ++attempt) {
      XUnmapWindow(dpy, probe);
      XMapWindow(dpy, probe);
      XSync(dpy, False);
      managed = eventually(
          [&] {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(dpy, probe, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data);
            if (data) XFree(data);
            return count > 0;
          },
          500ms);
    }
    XDestroyWindow(dpy, probe);
    XSync(dpy, False);
    return managed;
  }

  // Kills Xvfb outright. The lock and socket files it leaves are taken over by the next
  // server given the same number (it checks the lock's pid); removing them here could race
  // with that server.
  void kill_server() { xvfb_.kill_now(); }
  const std::string& name() const { return name_; }

 private:
  fs::path dir_;
  Child xvfb_;
  Child openbox_;  // declared after Xvfb: stopped first
  std::string name_;
};

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Frame {
  uint64_t width = 0, height = 0, arrived = 0;
  std::vector<uint8_t> pixels;
};

Frame snapshot(FrameSlot& slot) {
  std::lock_guard lock(slot.mu);
  return Frame{slot.width, slot.height, slot.arrived, slot.pixels};
}

// Every pixel is `rgb`, opaque.
bool solid(const Frame& f, unsigned long rgb) {
  if (f.arrived == 0 || f.width == 0 || f.pixels.size() != f.width * f.height * 4) return false;
  const uint8_t want[4] = {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255};
  for (size_t i = 0; i < f.pixels.size(); i += 4) {
    if (f.pixels[i] != want[0] || f.pixels[i + 1] != want[1] || f.pixels[i + 2] != want[2] || f.pixels[i + 3] != want[3])
      return false;
  }
  return true;
}

std::string describe(const Frame& f) {
  if (f.arrived == 0) return "no frame";
  std::string s = std::to_string(f.width) + "x" + std::to_string(f.height) + ", " + std::to_string(f.arrived) + " arrived";
  if (f.pixels.size() >= 4)
    s += ", first pixel BGRA " + std::to_string(f.pixels[0]) + "," + std::to_string(f.pixels[1]) + "," +
         std::to_string(f.pixels[2]) + "," + std::to_string(f.pixels[3]);
  return s;
}

std::optional<WindowInfo> find(const std::vector<WindowInfo>& list, Window w) {
  for (const auto& i : list) {
    if (i.handle == WindowHandle(w)) return i;
  }
  return std::nullopt;
}

std::vector<WindowHandle> handles_among(const std::vector<WindowInfo>& list, const std::vector<Window>& ours) {
  std::vector<WindowHandle> out;
  for (const auto& i : list) {
    for (Window w : ours) {
      if (i.handle == WindowHandle(w)) out.push_back(i.handle);
    }
  }
  return out;
}

// One Xvfb per test (optionally with openbox), $DISPLAY pointing at it, and a client.
class X11Test : public ::testing::Test {
 protected:
  void start_desktop(bool window_manager) {
    dir_ = testing::fresh_test_dir("x11_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    server_.emplace(dir_);
    ASSERT_TRUE(server_->start()) << "Xvfb did not start; see " << (dir_ / "xvfb.log");
    display_env_.emplace("DISPLAY", server_->name());
    wayland_env_.emplace("WAYLAND_DISPLAY", std::nullopt);
    client_.emplace(server_->name());
    ASSERT_NE(client_->dpy(), nullptr);
    if (window_manager) {
      ASSERT_TRUE(server_->start_window_manager(*client_)) << "openbox did not start";
    }
  }

  // Starts capturing `w` into `slot`; null (and a failure) when it cannot start.
  std::unique_ptr<WindowCapture> capture(Window w, std::shared_ptr<FrameSlot> slot, std::chrono::milliseconds interval = 20ms) {
    CaptureSettings settings;
    settings.min_update_interval = interval;
    auto started = captures_->start(WindowHandle(w), settings, std::move(slot));
    EXPECT_TRUE(started.ok()) << started.error().to_string_alternate();
    return started.ok() ? std::move(*started) : nullptr;
  }

  void TearDown() override {
    windows_.reset();
    captures_.reset();
    client_.reset();
    server_.reset();
  }

  fs::path dir_;
  std::optional<XServer> server_;
  std::optional<ScopedEnv> display_env_, wayland_env_;
  std::optional<Client> client_;
  std::unique_ptr<WindowSource> windows_ = make_x11_windows();
  std::unique_ptr<WindowCaptureSource> captures_ = make_x11_window_capture();
};

// --- text ---

TEST(X11Text, TitlesBecomeValidUtf8) {
  struct Case {
    const char* what;
    std::function<std::string(std::string_view)> convert;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"valid UTF-8 kept", utf8_repaired, "Reunião — 会议 🎥", "Reunião — 会议 🎥"},
      {"Latin-1 byte replaced", utf8_repaired, "Reuni\xe3o", "Reuni\xEF\xBF\xBDo"},
      {"overlong form replaced byte by byte", utf8_repaired, "a\xC0\xAF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"surrogate replaced", utf8_repaired, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"sequence cut at the end replaced", utf8_repaired, "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence dropped from a partial read", [](std::string_view s) { return std::string(without_cut_sequence(s)); },
       "ok\xE2\x82", "ok"},
      {"whole last sequence kept", [](std::string_view s) { return std::string(without_cut_sequence(s)); },
       "ok\xE2\x82\xAC", "ok\xE2\x82\xAC"},
      {"Latin-1 STRING", latin1_to_utf8, "Caf\xe9 \xe0 la cr\xe8me", "Café à la crème"},
      {"compound text: ASCII and Latin-1 halves", compound_text_to_utf8, "Caf\xe9", "Café"},
      {"compound text: UTF-8 segment", compound_text_to_utf8, "a \x1B%G\xE4\xBC\x9A\x1B%@ b", "a 会 b"},
      {"compound text: unknown set becomes one mark", compound_text_to_utf8, "x\x1B$(B\x32\x31\x32\x32\x1B(By",
       "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.convert(c.in), c.want) << c.what;
}

// --- listing ---

TEST_F(X11Test, ListingWithWindowManagerIsTopFirstWithTitlesAndPids) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(true));
  const Window a = client_->make({.net_wm_name = "Reunião semanal — 会议", .pid = 4242, .x = 0});
  const Window b = client_->make({.wm_name = "Caf\xe9", .pid = 4343, .x = 40});
  const Window c = client_->make({.net_wm_name = "Planilha", .pid = 4444, .x = 80});
  client_->make({.x = 120});  // no title: not listed
  const std::vector<Window> ours = {a, b, c};
  std::vector<WindowInfo> list;
  ASSERT_TRUE(eventually([&] {
    list = windows_->visible_windows();
    return handles_among(list, ours).size() == 3;
  })) << "windows listed: " << list.size();
  EXPECT_EQ(handles_among(list, ours), (std::vector<WindowHandle>{c, b, a})) << "the last mapped is on top";
  struct Want {
    Window w;
    const char* title;
    uint32_t pid;
  };
  for (const Want& want : {Want{a, "Reunião semanal — 会议", 4242}, Want{b, "Café", 4343}, Want{c, "Planilha", 4444}}) {
    const auto info = find(list, want.w);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, want.title);
    EXPECT_EQ(info->owner_pid, want.pid) << want.title;
  }
  for (const auto& info : list) EXPECT_FALSE(info.title.empty());

  // Raising the bottom one puts it first: the order is the stacking, not the mapping.
  client_->activate(a);
  EXPECT_TRUE(eventually([&] { return handles_among(windows_->visible_windows(), ours) == std::vector<WindowHandle>{a, c, b}; }));
}

TEST_F(X11Test, ListingWithoutWindowManagerTakesMappedTitledTopLevelsTopFirst) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window bottom = client_->make({.net_wm_name = "Embaixo", .pid = 10});
  client_->make({.net_wm_name = "Oculta", .pid = 11, .map = false});
  client_->make({.pid = 12});  // untitled
  // A frame without title holding the client window (WM_STATE marks the client).
  const Window frame = client_->make({});
  const Window inner = client_->make({.net_wm_name = "Cliente no quadro", .pid = 13, .parent = frame});
  const long normal_state[2] = {1, 0};
  XChangeProperty(client_->dpy(), inner, client_->atom("WM_STATE"), client_->atom("WM_STATE"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(normal_state), 2);
  const Window top = client_->make({.net_wm_name = "Em cima", .pid = 14});

  const auto list = windows_->visible_windows();
  std::vector<std::string> titles;
  for (const auto& i : list) titles.push_back(i.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Em cima", "Cliente no quadro", "Embaixo"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].handle, WindowHandle(top));
  EXPECT_EQ(list[1].handle, WindowHandle(inner));
  EXPECT_EQ(list[1].owner_pid, 13u);
  EXPECT_EQ(list[2].handle, WindowHandle(bottom));
}

TEST_F(X11Test, OwnerWithoutNetWmPidComesFromTheServer) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window w = client_->make({.net_wm_name = "Sem pid"});
  const auto info = find(windows_->visible_windows(), w);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->owner_pid, uint32_t(getpid())) << "the X-Resource extension knows the creating client";
}

TEST_F(X11Test, TitlesFromEachPropertyAndTypeAreUtf8) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  struct Case {
    const char* what;
    Client::NewWindow window;
    std::string want;
  };
  const Atom compound = client_->atom("COMPOUND_TEXT"), utf8 = client_->atom("UTF8_STRING");
  std::vector<Case> cases = {
      {"_NET_WM_NAME first", {.net_wm_name = "Nome EWMH", .wm_name = "Nome antigo"}, "Nome EWMH"},
      {"invalid UTF-8 repaired", {.net_wm_name = "Reuni\xe3o \xff"}, "Reuni\xEF\xBF\xBDo \xEF\xBF\xBD"},
      {"WM_NAME as Latin-1 STRING", {.wm_name = "Sess\xe3o"}, "Sessão"},
      {"WM_NAME as UTF8_STRING", {.wm_name = "Sessão 🎥", .wm_name_type = utf8}, "Sessão 🎥"},
      {"WM_NAME as COMPOUND_TEXT", {.wm_name = "Sess\xe3o \x1B%G\xE4\xBC\x9A\x1B%@", .wm_name_type = compound}, "Sessão 会"},
      {"empty _NET_WM_NAME falls back", {.net_wm_name = "", .wm_name = "Reserva"}, "Reserva"},
  };
  std::vector<Window> made;
  for (auto& c : cases) made.push_back(client_->make(c.window));
  const auto list = windows_->visible_windows();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(windows_->window_title(made[i]), cases[i].want) << cases[i].what;
    const auto info = find(list, made[i]);
    ASSERT_TRUE(info) << cases[i].what;
    EXPECT_EQ(info->title, cases[i].want) << cases[i].what;
  }
}

TEST_F(X11Test, TitleOfWindowThatIsGoneIsEmpty) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window w = client_->make({.net_wm_name = "Efêmera"});
  EXPECT_EQ(windows_->window_title(w), "Efêmera");
  client_->make({.net_wm_name = "Outra"});
  XDestroyWindow(client_->dpy(), w);
  XSync(client_->dpy(), False);
  EXPECT_EQ(windows_->window_title(w), "");
  EXPECT_EQ(windows_->window_title(0), "");
  EXPECT_EQ(windows_->window_title(0xFFFFFFFFFFull), "");
  // The connection survived the errors.
  EXPECT_EQ(windows_->visible_windows().size(), 1u);
}

// --- capture ---

TEST_F(X11Test, CaptureDeliversTheWindowsPixelsAtItsSize) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window w = client_->make({.net_wm_name = "Vermelha", .x = 30, .y = 20, .width = 301, .height = 207});
  auto slot = std::make_shared<FrameSlot>();
  auto cap = capture(w, slot);
  ASSERT_TRUE(cap);
  Frame f;
  EXPECT_TRUE(eventually([&] { return solid(f = snapshot(*slot), kRed); })) << describe(f);
  EXPECT_EQ(f.width, 301u);
  EXPECT_EQ(f.height, 207u);
  EXPECT_FALSE(cap->ended());
  EXPECT_TRUE(cap->stop().ok());
  EXPECT_TRUE(cap->stop().ok()) << "a second stop is a no-op";
}

TEST_F(X11Test, CoveredWindowIsCapturedWithItsOwnPixels) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window red = client_->make({.net_wm_name = "Reunião"});
  const Window blue = client_->make({.net_wm_name = "Por cima", .colour = kBlue, .x = -20, .y = -20, .width = 400, .height = 300});
  ASSERT_TRUE(client_->viewable(blue));
  auto slot = std::make_shared<FrameSlot>();
  auto cap = capture(red, slot);
  ASSERT_TRUE(cap);
  Frame f;
  EXPECT_TRUE(eventually([&] { return solid(f = snapshot(*slot), kRed); })) << describe(f);
  // A change made under the cover is seen too.
  client_->paint(red, kGreen);
  EXPECT_TRUE(eventually([&] { return solid(f = snapshot(*slot), kGreen); })) << describe(f);
}

// An application draws its window itself (no background the server could fill in): the parts
// a cover hid reach it as Expose once the capture starts, and it takes a while to repaint them.
// The first frame is the repainted window, not what the pixmap held before.
TEST_F(X11Test, FirstFrameOfACoveredWindowWaitsForTheApplicationsRepaint) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  Display* dpy = client_->dpy();
  XSetWindowAttributes a{};
  a.background_pixmap = None;
  a.event_mask = ExposureMask;
  const Window w = XCreateWindow(dpy, client_->root(), 0, 0, 320, 240, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixmap | CWEventMask, &a);
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  auto fill = [&](unsigned long colour) {
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, w, gc, 0, 0, 320, 240);
    XSync(dpy, False);
  };
  XMapWindow(dpy, w);
  XSync(dpy, False);
  fill(kRed);
  const Window cover = client_->make({.colour = kBlue, .x = 0, .y = 0, .width = 200, .height = 150});
  ASSERT_TRUE(client_->viewable(cover));
  XEvent ev;
  while (XCheckTypedWindowEvent(dpy, w, Expose, &ev)) {
  }

  auto slot = std::make_shared<FrameSlot>();
  auto cap = capture(w, slot, 10s);
  ASSERT_TRUE(cap);
  // The redirection hands the covered part back to the application.
  ASSERT_TRUE(eventually([&] { return XCheckTypedWindowEvent(dpy, w, Expose, &ev) == True; }));
  std::this_thread::sleep_for(300ms);
  fill(kRed);
  Frame f;
  ASSERT_TRUE(eventually([&] { return (f = snapshot(*slot)).arrived >= 1; })) << describe(f);
  EXPECT_EQ(f.arrived, 1u);
  EXPECT_TRUE(solid(f, kRed)) << describe(f);
  XFreeGC(dpy, gc);
}

TEST_F(X11Test, ChangesAndResizesAreSeen) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window w = client_->make({.net_wm_name = "Slides"});
  auto slot = std::make_shared<FrameSlot>();
  auto cap = capture(w, slot);
  ASSERT_TRUE(cap);
  Frame f;
  ASSERT_TRUE(eventually([&] { return solid(f = snapshot(*slot), kRed); })) << describe(f);
  const uint64_t before = f.arrived;
  client_->paint(w, kGreen);
  EXPECT_TRUE(eventually([&] { return solid(f = snapshot(*slot), kGreen); })) << describe(f);
  EXPECT_GT(f.arrived, before);

  XResizeWindow(client_->dpy(), w, 500, 123);
  client_->paint(w, kBlue);
  EXPECT_TRUE(eventually([&] {
    f = snapshot(*slot);
    return f.width == 500 && f.height == 123 && solid(f, kBlue);
  })) << describe(f);
}

// An application that draws all the time (a video tile) raises its next change while the
// capture is still copying the last one. The capture must keep taking pictures at its interval,
// and see the last drawing once the application stops, instead of sleeping through the change
// it heard of in the middle of a copy.
TEST_F(X11Test, AWindowThatNeverStopsChangingIsCapturedAtItsInterval) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window w = client_->make({.net_wm_name = "Vídeo"});
  auto slot = std::make_shared<FrameSlot>();
  auto cap = capture(w, slot, 50ms);
  ASSERT_TRUE(cap);
  Frame f;
  ASSERT_TRUE(eventually([&] { return (f = snapshot(*slot)).arrived >= 1; })) << describe(f);

  // The drawing comes from a connection of its own, as another program's would.
  Client painter(server_->name());
  ASSERT_NE(painter.dpy(), nullptr);
  GC gc = XCreateGC(painter.dpy(), w, 0, nullptr);
  const auto fill = [&](unsigned long colour) {
    XSetForeground(painter.dpy(), gc, colour);
    XFillRectangle(painter.dpy(), w, gc, 0, 0, 320, 240);
    XFlush(painter.dpy());
  };
  const uint64_t before = snapshot(*slot).arrived;
  const auto until = std::chrono::steady_clock::now() + 2s;
  // Drawing without pause keeps requests of the painter waiting in the server at every moment,
  // so a change lands between the capture's own requests as often as it can.
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    fill(i % 2 ? kRed : kGreen);
    if (i % 16 == 0) XSync(painter.dpy(), False);
  }
  const uint64_t during = snapshot(*slot).arrived - before;
  fill(kBlue);
  XSync(painter.dpy(), False);
  XFreeGC(painter.dpy(), gc);

  // 2 s at one picture per 50 ms is 40; a busy machine may miss many, a sleeping capture
  // takes one or two.
  EXPECT_GE(during, 10u);
  EXPECT_TRUE(eventually([&] { return solid(f = snapshot(*slot), kBlue); }, 5s)) << describe(f);
}

class X11MinimizeTest : public X11Test, public ::testing::WithParamInterface<bool> {};

// With openbox the window is iconified as a user would; without, it is simply unmapped.
TEST_P(X11MinimizeTest, MinimizedWindowKeepsTheLastFrameAndTheCaptureRuns) {
  const bool window_manager = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_desktop(window_manager));
  const Window w = client_->make({.net_wm_name = "Minimizável"});
  ASSERT_TRUE(eventually([&] { return client_->viewable(w); }));
  auto slot = std::make_shared<FrameSlot>();
  auto cap = capture(w, slot);
  ASSERT_TRUE(cap);
  Frame f;
  ASSERT_TRUE(eventually([&] { return solid(f = snapshot(*slot), kRed); })) << describe(f);

  if (window_manager) {
    XIconifyWindow(client_->dpy(), w, DefaultScreen(client_->dpy()));
  } else {
    XUnmapWindow(client_->dpy(), w);
  }
  XSync(client_->dpy(), False);
  ASSERT_TRUE(eventually([&] { return !client_->viewable(w); }));
  client_->paint(w, kGreen);  // drawn while hidden: nothing to see yet
  // A round trip through the window list lets the capture thread hear of the unmap.
  (void)windows_->visible_windows();
  f = snapshot(*slot);
  EXPECT_TRUE(solid(f, kRed)) << "the last frame stays: " << describe(f);
  EXPECT_FALSE(cap->ended());

  if (window_manager) {
    client_->activate(w);
  } else {
    XMapWindow(client_->dpy(), w);
  }
  XSync(client_->dpy(), False);
  client_->paint(w, kBlue);
  EXPECT_TRUE(eventually([&] { return solid(f = snapshot(*slot), kBlue); })) << describe(f);
  EXPECT_FALSE(cap->ended());
  EXPECT_TRUE(cap->stop().ok());
}

INSTANTIATE_TEST_SUITE_P(Desktop, X11MinimizeTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Openbox" : "NoWindowManager"; });

// Some window managers keep a minimized window mapped; the state properties still say so.
// Here the test plays the window manager.
TEST_F(X11Test, WindowMarkedMinimizedButMappedGivesNoNewFrames) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  struct Case {
    const char* what;
    std::function<void(Window)> minimize, restore;
  };
  Display* dpy = client_->dpy();
  const Atom wm_state = client_->atom("WM_STATE"), net_wm_state = client_->atom("_NET_WM_STATE");
  const auto set_wm_state = [&](Window w, long state) {
    const long value[2] = {state, 0};
    XChangeProperty(dpy, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value), 2);
  };
  const auto set_net_state = [&](Window w, std::vector<long> atoms) {
    XChangeProperty(dpy, w, net_wm_state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(atoms.data()),
                    int(atoms.size()));
  };
  const long hidden = long(client_->atom("_NET_WM_STATE_HIDDEN")), above = long(client_->atom("_NET_WM_STATE_ABOVE"));
  const std::vector<Case> cases = {
      {"WM_STATE Iconic", [&](Window w) { set_wm_state(w, 3); }, [&](Window w) { set_wm_state(w, 1); }},
      {"_NET_WM_STATE_HIDDEN", [&](Window w) { set_net_state(w, {above, hidden}); }, [&](Window w) { set_net_state(w, {above}); }},
  };
  for (const Case& c : cases) {
    const Window hidden_one = client_->make({.net_wm_name = "Minimizada"});
    const Window witness = client_->make({.net_wm_name = "Testemunha", .x = 400});
    auto slot = std::make_shared<FrameSlot>(), witness_slot = std::make_shared<FrameSlot>();
    auto cap = capture(hidden_one, slot);
    auto witness_cap = capture(witness, witness_slot);
    ASSERT_TRUE(cap && witness_cap) << c.what;
    ASSERT_TRUE(eventually([&] { return solid(snapshot(*slot), kRed) && solid(snapshot(*witness_slot), kRed); })) << c.what;

    c.minimize(hidden_one);
    client_->paint(hidden_one, kGreen);
    // The witness is painted after: once its change is seen, the other capture has long had
    // its own events.
    client_->paint(witness, kGreen);
    ASSERT_TRUE(eventually([&] { return solid(snapshot(*witness_slot), kGreen); })) << c.what;
    Frame f = snapshot(*slot);
    EXPECT_TRUE(solid(f, kRed)) << c.what << ": " << describe(f);
    EXPECT_FALSE(cap->ended()) << c.what;

    c.restore(hidden_one);
    XSync(dpy, False);
    EXPECT_TRUE(eventually([&] { return solid(f = snapshot(*slot), kGreen); })) << c.what << ": " << describe(f);
  }
}

TEST_F(X11Test, CaptureEndsWhenTheWindowIsDestroyed) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window w = client_->make({.net_wm_name = "Vai fechar"});
  auto slot = std::make_shared<FrameSlot>();
  auto cap = capture(w, slot);
  ASSERT_TRUE(cap);
  ASSERT_TRUE(eventually([&] { return snapshot(*slot).arrived > 0; }));
  XDestroyWindow(client_->dpy(), w);
  XSync(client_->dpy(), False);
  EXPECT_TRUE(eventually([&] { return cap->ended(); }));
  EXPECT_TRUE(cap->stop().ok());
  EXPECT_TRUE(solid(snapshot(*slot), kRed)) << "the slot keeps the last frame";
}

TEST_F(X11Test, StopEndsAnIdleCaptureAndDestroyingStops) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window w = client_->make({.net_wm_name = "Parada"});
  auto slot = std::make_shared<FrameSlot>();
  // A long interval: the thread sleeps in poll() and must be woken.
  auto cap = capture(w, slot, 60s);
  ASSERT_TRUE(cap);
  ASSERT_TRUE(eventually([&] { return snapshot(*slot).arrived > 0; }));
  client_->paint(w, kGreen);  // a change now waits for the interval
  const auto stopped = cap->stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().to_string_alternate();
  EXPECT_TRUE(cap->ended());

  auto second = capture(w, slot, 60s);
  ASSERT_TRUE(second);
  second.reset();  // the destructor stops it; nothing is left to hang the test's exit
  SUCCEED();
}

TEST_F(X11Test, LosingTheDisplayEndsCapturesAndEmptiesTheList) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window w = client_->make({.net_wm_name = "Até o fim", .pid = 77});
  ASSERT_TRUE(find(windows_->visible_windows(), w));
  auto slot = std::make_shared<FrameSlot>();
  auto cap = capture(w, slot);
  ASSERT_TRUE(cap);
  ASSERT_TRUE(eventually([&] { return snapshot(*slot).arrived > 0; }));

  server_->kill_server();
  EXPECT_TRUE(eventually([&] { return cap->ended(); }));
  const auto stopped = cap->stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().to_string().find("perdida"), std::string::npos) << stopped.error().to_string();
  EXPECT_TRUE(windows_->visible_windows().empty());
  EXPECT_EQ(windows_->window_title(w), "");
  EXPECT_TRUE(solid(snapshot(*slot), kRed)) << "the slot keeps the last frame";
}

TEST_F(X11Test, BadWindowIdsAreRefusedClearly) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  const Window gone = client_->make({.net_wm_name = "Fechada"});
  XDestroyWindow(client_->dpy(), gone);
  XSync(client_->dpy(), False);
  struct Case {
    const char* what;
    WindowHandle handle;
    const char* says;
  };
  for (const Case& c : {Case{"destroyed", gone, "não existe"}, Case{"zero", 0, "não é um identificador"},
                        Case{"too large", 0x123456789ull, "não é um identificador"},
                        Case{"root", client_->root(), "raiz"}}) {
    auto r = captures_->start(c.handle, {}, std::make_shared<FrameSlot>());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().to_string().find(c.says), std::string::npos) << c.what << ": " << r.error().to_string();
  }
}

TEST(X11NoDisplay, ListingIsEmptyAndCaptureSaysWhy) {
  struct Case {
    const char* what;
    std::optional<std::string> display, wayland;
    std::vector<const char*> says;
  };
  const std::vector<Case> cases = {
      {"DISPLAY unset", std::nullopt, std::nullopt, {"sem display X", "DISPLAY"}},
      {"nothing listening", ":4093", std::nullopt, {"sem display X", ":4093"}},
      {"Wayland without Xwayland", std::nullopt, "wayland-0", {"sem display X", "nativo do Wayland"}},
  };
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display), wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_TRUE(make_x11_windows()->visible_windows().empty()) << c.what;
    EXPECT_EQ(make_x11_windows()->window_title(0x400001), "") << c.what;
    auto r = make_x11_window_capture()->start(0x400001, {}, std::make_shared<FrameSlot>());
    ASSERT_FALSE(r.ok()) << c.what;
    for (const char* s : c.says) EXPECT_NE(r.error().to_string().find(s), std::string::npos) << c.what << ": " << r.error().to_string();
  }
}

TEST_F(X11Test, UnderWaylandAMissingWindowSaysOnlyXwaylandWindowsAreSeen) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  auto r = captures_->start(0x1FFFFFF0, {}, std::make_shared<FrameSlot>());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("não existe"), std::string::npos) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("Xwayland"), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace lumo::platform::native_linux
