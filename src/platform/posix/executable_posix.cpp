// The running executable on Linux: its path from /proc; ELF files carry no resources.

#include <filesystem>
#include <system_error>

#include "platform/install_system.h"

namespace lumo::platform {

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return p;
}

std::span<const uint8_t> own_resource(int) { return {}; }

}  // namespace lumo::platform
