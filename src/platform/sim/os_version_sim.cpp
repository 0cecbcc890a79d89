// Stands in for the registry's CurrentBuild value: the simulated desktop's "os" section.

#include "platform/os_version.h"
#include "platform/sim/sim_desktop.h"

namespace lumo::platform {

Result<std::string> read_current_build() {
  LUMO_TRY(Json os, sim::read_section("os"));
  auto build = json_string(os, "current_build");
  if (!build) return Error("The system cannot find the file specified. (0x2)");
  // RegGetValueW fills a 256-byte buffer of UTF-16: at most 127 units plus the NUL.
  size_t units = 0;
  for (unsigned char c : *build) {
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  if (units > 127) return Error("More data is available. (0xEA)");
  return build->substr(0, build->find('\0'));
}

}  // namespace lumo::platform
