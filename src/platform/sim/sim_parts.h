#pragma once
// The simulated desktop's facilities, one constructor each; make_sim_backend bundles them.

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/audio_sessions.h"
#include "platform/consent_store.h"
#include "platform/install_system.h"
#include "platform/process_table.h"
#include "platform/tray_shell.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace lumo::platform::sim {

std::unique_ptr<ProcessTableSource> make_sim_process_table();
std::unique_ptr<WindowSource> make_sim_windows();
std::unique_ptr<ConsentStore> make_sim_consent_store();
std::unique_ptr<AudioSessionSource> make_sim_audio_sessions();
std::unique_ptr<WindowCaptureSource> make_sim_window_capture();
std::unique_ptr<InstallSystem> make_sim_install_system();
std::unique_ptr<DesktopShell> make_sim_desktop_shell();
// The desktop's "os" section's current_build, read the way Windows reads CurrentBuild.
Result<std::string> read_sim_current_build();

}  // namespace lumo::platform::sim
