// The backends a Linux build holds: the native desktop and the simulated one.

#include "platform/backend.h"

namespace lumo::platform {

BackendKind native_backend_kind() { return BackendKind::kLinux; }

bool backend_compiled(BackendKind kind) { return kind == BackendKind::kLinux || kind == BackendKind::kSimulated; }

Result<Backend> make_backend(BackendKind kind) {
  switch (kind) {
    case BackendKind::kLinux: return make_linux_backend();
    case BackendKind::kSimulated: return make_sim_backend();
    case BackendKind::kWin32: break;
  }
  return make_error("o backend {} não existe nesta compilação", backend_name(kind));
}

}  // namespace lumo::platform
