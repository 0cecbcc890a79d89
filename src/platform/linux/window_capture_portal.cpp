// The window the user picks in the desktop's own dialog (Wayland: no program may list or read
// another's windows): the screen-cast portal's stream. The whole exchange runs on the
// capture's thread, so start() returns at once and stop() cuts the dialog's wait too.
//
// A desktop that has no portal, a user who refuses, a stream this code cannot read: each
// leaves the recording without frames for the rest of the run, said once on standard error,
// and the window is not offered again, so no dialog comes back every few seconds.
#include <cstdio>

#include "core/worker.h"
#include "platform/environment.h"
#include "platform/linux/native_parts.h"
#include "platform/linux/screencast_parts.h"
#include "platform/linux/screencast_portal.h"
#include "platform/linux/screencast_stream.h"

namespace lumo::platform::native_linux {

namespace {

using std::chrono::milliseconds;

// A stop cuts every wait within the D-Bus and PipeWire read slices (100 ms).
constexpr std::chrono::seconds kStopLimit{5};

bool wayland_session() {
  const auto display = env_var("WAYLAND_DISPLAY");
  if (display && !display->empty()) return true;
  const auto type = env_var("XDG_SESSION_TYPE");
  return type && *type == "wayland";
}

Result<Unit> run_portal_capture(std::shared_ptr<PickedWindowState> state, milliseconds interval,
                                std::shared_ptr<FrameSlot> slot, std::stop_token stop) {
  const auto token_file = screencast_token_path();
  const auto offered = read_restore_token(token_file);
  auto opening = open_screencast(offered, PortalLimits{}, stop);
  if (opening.error) {
    const PortalError& e = *opening.error;
    switch (e.kind) {
      case PortalFailure::kStopped: return Unit{};
      case PortalFailure::kAbsent:
        state->give_up(fmt::format("nenhum portal de captura de tela nesta sessão ({})", e.text));
        return Unit{};
      case PortalFailure::kRefused:
        state->give_up(fmt::format("o portal de captura de tela recusou ({})", e.text));
        return Unit{};
      case PortalFailure::kFailed:
        state->give_up(fmt::format("o portal de captura de tela falhou ({})", e.text));
        return Unit{};
    }
  }
  ScreenCastSession& session = *opening.session;
  if (!session.restore_token().empty() && session.restore_token() != offered) {
    // Without the file the user is asked again next time; the capture goes on.
    if (auto saved = write_restore_token(token_file, session.restore_token()); !saved.ok()) {
      std::fprintf(stderr, "capturas: a permissão da janela não foi guardada: %s\n",
                   saved.error().to_string_alternate().c_str());
      std::fflush(stderr);
    }
  }
  auto ended = run_screencast_stream(session.take_pipewire_fd(), session.node_id(), interval, slot, stop,
                                     [&session] { return session.closed(); });
  if (!ended.ok()) {
    state->give_up(fmt::format("a transmissão da janela não pôde ser lida ({})", ended.error().to_string_alternate()));
  }
  // A stream the desktop closed (the window closed, sharing stopped) ends this capture; the
  // next one offers the token again.
  return Unit{};
}

class PortalWindowCapture final : public WindowCapture {
 public:
  explicit PortalWindowCapture(std::unique_ptr<Worker<Unit>> worker) : worker_(std::move(worker)) {}
  ~PortalWindowCapture() override { (void)stop(); }

  bool ended() override { return worker_->finished(); }

  Status stop() override {
    if (stopped_) return ok_status();
    stopped_ = true;
    worker_->request_stop();
    if (!worker_->join_for(kStopLimit))
      return make_error("a captura pelo portal não terminou em {} s", kStopLimit.count());
    auto r = worker_->take_result("pânico na captura pelo portal");
    if (!r.ok()) return std::move(r).error();
    return ok_status();
  }

 private:
  std::unique_ptr<Worker<Unit>> worker_;
  bool stopped_ = false;
};

// The picked window through the portal; every other handle through X11.
class LinuxCaptureSource final : public WindowCaptureSource {
 public:
  explicit LinuxCaptureSource(std::shared_ptr<PickedWindowState> state)
      : state_(std::move(state)), x11_(make_x11_window_capture()) {}

  Result<std::unique_ptr<WindowCapture>> start(WindowHandle window, const CaptureSettings& settings,
                                               std::shared_ptr<FrameSlot> slot) override {
    if (window != kPickedWindow) return x11_->start(window, settings, std::move(slot));
    if (!slot) return make_error("captura pelo portal: sem destino para os quadros");
    if (auto why = state_->given_up()) return make_error("sem capturas da janela: {}", *why);
    const milliseconds interval = std::max(settings.min_update_interval, milliseconds(1));
    LUMO_TRY(auto worker, Worker<Unit>::start("captura pelo portal",
                                              [state = state_, interval, slot](std::stop_token t) {
                                                return run_portal_capture(state, interval, slot, t);
                                              }));
    return std::unique_ptr<WindowCapture>(new PortalWindowCapture(std::move(worker)));
  }

 private:
  std::shared_ptr<PickedWindowState> state_;
  std::unique_ptr<WindowCaptureSource> x11_;
};

// The X11 windows, and the picked window on a Wayland session until the portal has failed.
class LinuxWindows final : public WindowSource {
 public:
  explicit LinuxWindows(std::shared_ptr<PickedWindowState> state)
      : state_(std::move(state)), x11_(make_x11_windows()) {}

  std::vector<WindowInfo> visible_windows() override { return x11_->visible_windows(); }
  std::string window_title(WindowHandle handle) override {
    return handle == kPickedWindow ? std::string() : x11_->window_title(handle);
  }
  bool offers_picked_window() override { return wayland_session() && !state_->given_up(); }

 private:
  std::shared_ptr<PickedWindowState> state_;
  std::unique_ptr<WindowSource> x11_;
};

}  // namespace

void PickedWindowState::give_up(std::string why) {
  {
    std::lock_guard lock(mu_);
    if (why_) return;
    why_ = why;
  }
  std::fprintf(stderr, "\nsem capturas da janela: %s\n", why.c_str());
  std::fflush(stderr);
}

std::optional<std::string> PickedWindowState::given_up() const {
  std::lock_guard lock(mu_);
  return why_;
}

std::unique_ptr<WindowSource> make_linux_windows(std::shared_ptr<PickedWindowState> state) {
  return std::make_unique<LinuxWindows>(std::move(state));
}

std::unique_ptr<WindowCaptureSource> make_linux_window_capture(std::shared_ptr<PickedWindowState> state) {
  return std::make_unique<LinuxCaptureSource>(std::move(state));
}

}  // namespace lumo::platform::native_linux
