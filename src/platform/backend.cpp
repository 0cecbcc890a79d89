/*
 * Short names of the backend kinds; any value outside the enum gives "?".
 */
#include "platform/backend.h"

namespace lumo::platform {

std::string_view backend_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::kWin32: return "win32";
    case BackendKind::kLinux: return "linux";
    case BackendKind::kSimulated: return "sim";
  }
  return "?";
}

}  // namespace lumo::platform
