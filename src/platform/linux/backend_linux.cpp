// The native Linux desktop's bundle: sound server, X11 (the screen-cast portal for the window
// picked on a Wayland session), /proc and the Secret Service, over
// Linux's own files, processes, encryption and encoder.

#include "platform/backend.h"
#include "platform/linux/native_desktop.h"
#include "platform/linux/native_parts.h"
#include "platform/posix/posix_parts.h"

namespace lumo::platform {

namespace native_linux {
namespace {

// Linux keeps no per-app record of microphone use; its users are the sound server's
// recording streams, which the audio sessions name.
class NoConsentStore final : public ConsentStore {
 public:
  Result<ConsentSnapshot> read_microphone() override { return ConsentSnapshot{}; }
};

}  // namespace
}  // namespace native_linux

Backend make_linux_backend() {
  Backend b;
  b.kind = BackendKind::kLinux;
  b.processes = native_linux::make_proc_process_table();
  auto picked = std::make_shared<native_linux::PickedWindowState>();
  b.windows = native_linux::make_linux_windows(picked);
  b.consent = std::make_unique<native_linux::NoConsentStore>();
  b.audio_sessions = native_linux::make_pulse_audio_sessions();
  b.browser_sessions = native_linux::make_profile_browser_sessions();
  b.audio_endpoints = native_linux::make_pulse_audio_endpoints();
  b.window_capture = native_linux::make_linux_window_capture(picked);
  b.video_encoder = posix::create_ffmpeg_video_encoder;
  b.data_protection = native_linux::make_secret_service_protection(posix::make_key_file_protection());
  b.install = native_linux::make_native_install_system();
  b.shell = native_linux::make_native_desktop_shell();
  b.spawn = spawn_hidden;
  b.os_version = native_linux::read_os_release;
  return b;
}

}  // namespace lumo::platform
