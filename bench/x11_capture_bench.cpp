// The X11 window capture's cost per 1920x1080 frame, on a private Xvfb this program starts.
//   X11Grab1080p: one copy of the window (Composite pixmap through MIT-SHM, alpha forced,
//     stored in the slot) on the calling thread; CPU time is this process's share.
//   X11CaptureFrame1080p: the whole path through the capture thread: the window is repainted,
//     Damage reports it, the thread copies it; CPU time is the whole process's per frame.
// Both report "server_cpu_ms" per frame: what Xvfb spent answering (the pixmap read).
//   X11CaptureStop: how long stop() takes on a capture idle in its wait (manual time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/native_parts.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_grab.h"

namespace {

using namespace lumo::platform;
using namespace lumo::platform::native_linux;
using namespace std::chrono_literals;

// Used both as the window's size and as the frame size checked after grabbing.
constexpr int kWidth = 1920, kHeight = 1080;

// Xvfb with a screen larger than the window, and one 1920x1080 window on it.
class Desktop {
 public:
  // A single Xvfb and window is shared by every benchmark in the run. It is started on the first
  // call and torn down, killing the server, when static objects are destroyed at exit.
  static Desktop& get() {
    static Desktop d;
    return d;
  }
  // False when any start-up step failed; each benchmark then skips with an error instead of
  // touching a null display.
  bool ok() const { return dpy_ != nullptr; }
  Display* client() const { return dpy_; }
  Window window() const { return window_; }
  pid_t server_pid() const { return pid_; }

  // Setting the background and clearing the window repaints all of it in `colour`. XFlush sends
  // the requests without waiting for a reply, so the capture's Damage notice arrives on its own
  // schedule.
  void paint(unsigned long colour) {
    XSetWindowBackground(dpy_, window_, colour);
    XClearWindow(dpy_, window_);
    XFlush(dpy_);
  }

  // Closes this client's connection before terminating the server, then reaps the child so no
  // zombie is left.
  ~Desktop() {
    if (dpy_) XCloseDisplay(dpy_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  // Xvfb picks a free display number and writes it, ending in a newline, to the fd given with
  // -displayfd. Both pipe ends are close-on-exec, so only the write end cleared below reaches
  // Xvfb.
  Desktop() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "2048x1200x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The server is killed if the benchmark dies. The getppid check catches a parent that
      // already died before prctl took effect.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // Only the write end loses close-on-exec; the read end closes on exec.
      fcntl(fds[1], F_SETFD, 0);
      execv(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    // With the parent's write end closed, read returns 0 once Xvfb exits without writing, which
    // ends the loop early.
    close(fds[1]);
    std::string number;
    // Up to 100 polls of 200 ms each (about 20 s) until the text ends in a newline.
    for (int i = 0; i < 100 && (number.empty() || number.back() != '\n'); ++i) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, size_t(n));
    }
    close(fds[0]);
    // Without a full line dpy_ stays null and ok() is false. pid_ is still set, so the destructor
    // still stops the server.
    if (number.empty() || number.back() != '\n') return;
    // For example "1\n" becomes ":1".
    const std::string name = ":" + number.substr(0, number.size() - 1);
    // Later connections opened without an explicit display name then reach this server.
    setenv("DISPLAY", name.c_str(), 1);
    dpy_ = XOpenDisplay(name.c_str());
    if (!dpy_) return;
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, 0, 0xFF0000);
    XMapWindow(dpy_, window_);
    // Waits until the map request has been processed, so the window exists before any grab.
    XSync(dpy_, False);
  }

  Display* dpy_ = nullptr;
  Window window_ = 0;
  pid_t pid_ = 0;
};

// utime + stime of a process, in ms.
double process_cpu_ms(pid_t pid) {
  // Parses from the last ')', because the command name may itself hold spaces or parentheses. A
  // missing process gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(line.substr(close_paren + 2));
  std::string skip;
  // After the state field, 10 more are skipped, which leaves utime and stime next. Both are in
  // clock ticks: for example, 250 ticks at 100 ticks/s is 2500 ms.
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

void X11Grab1080p(benchmark::State& state) {
  Desktop& d = Desktop::get();
  if (!d.ok()) return state.SkipWithError("Xvfb did not start");
  auto conn = X11Connection::open();
  if (!conn.ok()) return state.SkipWithError(conn.error().to_string().c_str());
  Display* dpy = (*conn)->display();
  // Automatic redirection keeps an offscreen pixmap of the window while the server still shows it.
  // XSync makes sure it applies before the grabber is built.
  XCompositeRedirectWindow(dpy, d.window(), CompositeRedirectAutomatic);
  XSync(dpy, False);
  FrameSlot slot;
  {
    X11WindowGrabber grabber(dpy, d.window());
    if (!grabber.shared_memory()) state.SetLabel("without MIT-SHM");
    const double server_before = process_cpu_ms(d.server_pid());
    for (auto _ : state) {
      // Any outcome other than kStored ends the run.
      if (grabber.grab(slot) != GrabOutcome::kStored) return state.SkipWithError("no frame");
    }
    const double server_ms = process_cpu_ms(d.server_pid()) - server_before;
    // The server's CPU gained over the loop, divided by the number of iterations.
    state.counters["server_cpu_ms"] = benchmark::Counter(server_ms / double(state.iterations()));
  }
  // The slot keeps the last grab, so its size is checked after the loop.
  if (slot.width != kWidth || slot.height != kHeight) state.SkipWithError("wrong frame size");
}
BENCHMARK(X11Grab1080p)->Unit(benchmark::kMillisecond);

void X11CaptureFrame1080p(benchmark::State& state) {
  Desktop& d = Desktop::get();
  if (!d.ok()) return state.SkipWithError("Xvfb did not start");
  auto source = make_x11_window_capture();
  auto slot = std::make_shared<FrameSlot>();
  CaptureSettings settings;
  // 1 ms keeps the capture's rate limit from setting the pace of the loop.
  settings.min_update_interval = 1ms;
  auto cap = source->start(d.window(), settings, slot);
  if (!cap.ok()) return state.SkipWithError(cap.error().to_string().c_str());
  auto arrived = [&] {
    std::lock_guard lock(slot->mu);
    return slot->arrived;
  };
  // Polls every 100 µs, at most 5000 times (about 0.5 s), until more than `n` frames have arrived.
  // Returns whether that happened.
  auto wait_past = [&](uint64_t n) {
    for (int i = 0; i < 5000 && arrived() <= n; ++i) std::this_thread::sleep_for(100us);
    return arrived() > n;
  };
  // The first frame from start() is waited out, so it is not counted in the timed loop.
  if (!wait_past(0)) return state.SkipWithError("no first frame");
  unsigned long colour = 0;
  const double server_before = process_cpu_ms(d.server_pid());
  for (auto _ : state) {
    const uint64_t n = arrived();
    // The colour differs on each iteration.
    d.paint(colour += 0x010203);
    if (!wait_past(n)) return state.SkipWithError("frame did not arrive");
  }
  const double server_ms = process_cpu_ms(d.server_pid()) - server_before;
  state.counters["server_cpu_ms"] = benchmark::Counter(server_ms / double(state.iterations()));
  (void)(*cap)->stop();
}
// Process CPU time includes the capture thread; wall time is what gets reported per frame.
BENCHMARK(X11CaptureFrame1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void X11CaptureStop(benchmark::State& state) {
  Desktop& d = Desktop::get();
  if (!d.ok()) return state.SkipWithError("Xvfb did not start");
  auto source = make_x11_window_capture();
  CaptureSettings settings;
  // 60 s means that after the first frame, a later change is held back, leaving the capture
  // waiting when stop() is called.
  settings.min_update_interval = 60s;
  for (auto _ : state) {
    auto slot = std::make_shared<FrameSlot>();
    auto cap = source->start(d.window(), settings, slot);
    if (!cap.ok()) return state.SkipWithError(cap.error().to_string().c_str());
    // Waits (about 0.5 s at most) for the first frame, so the capture is past its start.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(slot->mu);
        if (slot->arrived > 0) break;
      }
      std::this_thread::sleep_for(100us);
    }
    d.paint(0x00FF00);  // a change the capture now holds until the interval is over
    // Gives the capture 5 ms to receive the damage and enter its timed wait.
    std::this_thread::sleep_for(5ms);
    // Only stop() is timed; start and setup are outside the manual time.
    const auto t0 = std::chrono::steady_clock::now();
    const auto stopped = (*cap)->stop();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!stopped.ok()) return state.SkipWithError(stopped.error().to_string().c_str());
  }
}
BENCHMARK(X11CaptureStop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

}  // namespace
