#pragma once
// OS version facility: the Windows build number as the registry stores it.

#include <string>

#include "core/error.h"

namespace lumo::platform {

// The REG_SZ value CurrentBuild under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion,
// read into a 256-byte buffer (RegGetValueW, RRF_RT_REG_SZ) and cut at the first NUL. An
// error when the value is missing, is not a string or does not fit the buffer.
Result<std::string> read_current_build();

}  // namespace lumo::platform
