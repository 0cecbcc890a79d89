// Stands in for the registry's CurrentBuild value: the simulated desktop's "os" section.

#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_parts.h"

namespace lumo::platform::sim {

Result<std::string> read_sim_current_build() {
  LUMO_TRY(Json os, read_section("os"));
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

}  // namespace lumo::platform::sim
