#pragma once
// The platform backends: every facility the engine and the tray use from the operating
// system, bundled. One constructor per backend folder (win32/, linux/, sim/); an executable
// chooses one backend once, at start, and hands its pieces on by reference. Linux builds hold
// both the native desktop and the simulated one; Windows builds hold win32 only.
//
// Lifetime: the bundle owns its objects; the entry keeps it for the whole process (threads
// left behind at exit may still use them). Every facility may be used from any thread unless
// its own header says otherwise.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/audio_endpoint.h"
#include "platform/audio_sessions.h"
#include "platform/browser_sessions.h"
#include "platform/child_process.h"
#include "platform/consent_store.h"
#include "platform/data_protection.h"
#include "platform/install_system.h"
#include "platform/process_table.h"
#include "platform/tray_shell.h"
#include "platform/video_encoder.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace lumo::platform {

enum class BackendKind {
  kWin32 = 1,    // the real Windows desktop
  kLinux,        // the real Linux desktop: sound server, X11, /proc
  kSimulated,    // the simulated desktop of LUMO_SIM_DESKTOP (docs/sim-desktop.md)
};

std::string_view backend_name(BackendKind kind);

using ChildSpawner = std::function<Result<std::unique_ptr<ChildProcess>>(const ChildSpec&)>;

struct Backend {
  BackendKind kind = BackendKind::kSimulated;
  std::unique_ptr<ProcessTableSource> processes;
  std::unique_ptr<WindowSource> windows;
  // Microphone users the system records per app (the Windows consent store); backends
  // without one answer an empty store and name their users through `audio_sessions`.
  std::unique_ptr<ConsentStore> consent;
  std::unique_ptr<AudioSessionSource> audio_sessions;
  // The tabs browsers record, for meetings whose browser window has no title to read.
  std::unique_ptr<BrowserSessionSource> browser_sessions;
  std::unique_ptr<AudioEndpoints> audio_endpoints;
  std::unique_ptr<WindowCaptureSource> window_capture;
  VideoEncoderFactory video_encoder;
  std::unique_ptr<DataProtection> data_protection;
  std::unique_ptr<InstallSystem> install;
  std::unique_ptr<DesktopShell> shell;
  ChildSpawner spawn;
  // The system's build or release, as the login reports it.
  std::function<Result<std::string>()> os_version;
};

// The backend that answers on this computer when no simulated desktop is asked for.
BackendKind native_backend_kind();
// Whether this executable holds `kind`.
bool backend_compiled(BackendKind kind);

// The bundle of `kind`; an error when this executable does not hold it.
Result<Backend> make_backend(BackendKind kind);

// The constructors, each defined in its backend folder and compiled only where it runs.
Backend make_win32_backend();
Backend make_linux_backend();
Backend make_sim_backend();

}  // namespace lumo::platform
