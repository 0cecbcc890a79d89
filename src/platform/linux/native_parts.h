#pragma once
// The native Linux backend's facilities, one constructor each; the backend constructor
// (backend_linux.cpp) bundles them. Each object connects to its system service (the sound
// server, the X display, the Secret Service) lazily, on first use, so building the bundle
// never fails and a command that does not need a service never waits for it.
//
// The namespace is not `linux`: GNU mode predefines that word as a macro.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_endpoint.h"
#include "platform/audio_sessions.h"
#include "platform/browser_sessions.h"
#include "platform/data_protection.h"
#include "platform/process_table.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace lumo::platform::native_linux {

// /proc: every process with its parent and executable name.
std::unique_ptr<ProcessTableSource> make_proc_process_table();

// The session files of Chromium-family browsers and Firefox, found from the browser's command
// line or the default profile folders under `home` ($HOME at each query when not given).
std::unique_ptr<BrowserSessionSource> make_profile_browser_sessions(std::optional<std::string> home = std::nullopt);

// X11 (EWMH) top-level windows, titles and owners.
std::unique_ptr<WindowSource> make_x11_windows();
// X11 window capture: Composite redirect + MIT-SHM, Damage for changes.
std::unique_ptr<WindowCaptureSource> make_x11_window_capture();

// Whether the window picked in the desktop's dialog (kPickedWindow) is still to be asked for
// in this run: set once the screen-cast portal is missing, refused or unreadable. Shared by
// the window list and the capture; any thread may call.
class PickedWindowState {
 public:
  // Records why there are no frames and says it once on standard error; later calls do
  // nothing.
  void give_up(std::string why);
  std::optional<std::string> given_up() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> why_;
};

// The X11 windows, plus the picked window on a Wayland session while `state` allows it.
std::unique_ptr<WindowSource> make_linux_windows(std::shared_ptr<PickedWindowState> state);
// The picked window through the screen-cast portal and PipeWire; every other one through X11.
std::unique_ptr<WindowCaptureSource> make_linux_window_capture(std::shared_ptr<PickedWindowState> state);

// libpulse (PulseAudio, or PipeWire through pipewire-pulse): the app's sink-inputs narrowed
// from the sink monitors, the default sink's monitor, the default source.
std::unique_ptr<AudioEndpoints> make_pulse_audio_endpoints();
// Sink-inputs (render) and source-outputs on real sources (capture) with their pids.
std::unique_ptr<AudioSessionSource> make_pulse_audio_sessions();

// The token sealed through the Secret Service when a keyring answers, else `fallback`.
std::unique_ptr<DataProtection> make_secret_service_protection(std::unique_ptr<DataProtection> fallback);

}  // namespace lumo::platform::native_linux
