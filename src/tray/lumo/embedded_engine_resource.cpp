#include "embedded_engine.h"
#include "engine_size.h"
#include "platform/install_system.h"

namespace lumo::tray {

// The engine is RCDATA resource 101 (lumo.rc).
std::span<const uint8_t> embedded_engine() {
  auto bytes = platform::own_resource(101);
  if (bytes.size() != kEmbeddedEngineBytes) return {};
  return bytes;
}

}  // namespace lumo::tray
