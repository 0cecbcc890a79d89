// Stands in for the Toolhelp process snapshot: the simulated desktop's "processes" section.
#include <limits>

#include "platform/process_table.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_parts.h"

namespace lumo::platform {

namespace {

// Returns null when the member is absent, is not an unsigned number as json_uint reads it, or is
// above 4294967295.
std::optional<uint32_t> u32_member(const Json& obj, const char* key) {
  auto v = json_uint(obj, key);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

class SimProcessTable final : public ProcessTableSource {
 public:
  Result<std::vector<ProcessEntry>> snapshot() override {
    auto section = sim::read_section("processes");
    if (!section.ok()) return std::move(section).error().context("não foi possível listar os processos");
    std::vector<ProcessEntry> out;
    // A desktop without the section has no processes; only a present section that is not a list is
    // an error.
    if (section->is_null()) return out;
    if (!section->is_array()) return make_error("não foi possível listar os processos: a seção processes não é uma lista");
    for (const Json& p : *section) {
      const auto pid = u32_member(p, "pid");
      // One entry without a valid pid fails the whole snapshot, and the message quotes that entry.
      if (!pid) return make_error("não foi possível listar os processos: processo sem pid válido: {}", json_compact(p));
      // A missing or out-of-range parent becomes 0, and a missing exe becomes an empty string.
      out.push_back({*pid, u32_member(p, "parent").value_or(0), json_string(p, "exe").value_or("")});
    }
    return out;
  }
};

}  // namespace

namespace sim {
std::unique_ptr<ProcessTableSource> make_sim_process_table() { return std::make_unique<SimProcessTable>(); }
}  // namespace sim

}  // namespace lumo::platform
