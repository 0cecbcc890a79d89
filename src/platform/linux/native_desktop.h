#pragma once
// The native Linux desktop's install system and shell, and its release text.
//
// Linux has no registry, no Start-menu shortcut and (in this version) no tray of Lumo's: the
// engine records on its own. Registry and shortcut writes fail with a clear message, boxes
// are lines on standard error, and "open" goes through xdg-open.

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/install_system.h"
#include "platform/tray_shell.h"

namespace lumo::platform::native_linux {

std::unique_ptr<InstallSystem> make_native_install_system();
std::unique_ptr<DesktopShell> make_native_desktop_shell();

// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release), e.g. "Debian GNU/Linux 12 (bookworm)".
Result<std::string> read_os_release();

}  // namespace lumo::platform::native_linux
