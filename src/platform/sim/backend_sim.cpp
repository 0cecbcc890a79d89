// The simulated desktop's bundle: Windows facilities from the LUMO_SIM_DESKTOP folder, over
// Linux's own files, processes, encryption and encoder.

#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/posix/posix_parts.h"
#include "platform/sim/audio_endpoint_sim.h"
#include "platform/sim/sim_parts.h"

namespace lumo::platform {

Backend make_sim_backend() {
  Backend b;
  b.kind = BackendKind::kSimulated;
  b.processes = sim::make_sim_process_table();
  b.windows = sim::make_sim_windows();
  b.consent = sim::make_sim_consent_store();
  b.audio_sessions = sim::make_sim_audio_sessions();
  b.browser_sessions = make_no_browser_sessions();
  b.audio_endpoints = sim::make_sim_audio_endpoints(std::chrono::seconds(10), real_clock());
  b.window_capture = sim::make_sim_window_capture();
  b.video_encoder = posix::create_ffmpeg_video_encoder;
  b.data_protection = posix::make_key_file_protection();
  b.install = sim::make_sim_install_system();
  b.shell = sim::make_sim_desktop_shell();
  b.spawn = spawn_hidden;
  b.os_version = sim::read_sim_current_build;
  return b;
}

}  // namespace lumo::platform
