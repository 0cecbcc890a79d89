// Stands in for the registry's microphone consent store: the simulated desktop's
// "consent_store" section, a small key tree (an object is a key, anything else a value).
#include "platform/consent_store.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_parts.h"

namespace lumo::platform {

namespace {

// RegGetValueW with RRF_RT_QWORD: only a number that fits 64 unsigned bits reads.
std::optional<uint64_t> qword(const Json& key, const char* value) { return json_uint(key, value); }

std::vector<ConsentEntry> subkeys(const Json& key) {
  std::vector<ConsentEntry> out;
  for (const auto& [name, sub] : key.items()) {
    if (!sub.is_object()) continue;
    out.push_back({name, qword(sub, "LastUsedTimeStart"), qword(sub, "LastUsedTimeStop")});
  }
  return out;
}

class SimConsentStore final : public ConsentStore {
 public:
  Result<ConsentSnapshot> read_microphone() override {
    auto section = sim::read_section("consent_store");
    if (!section.ok()) return std::move(section).error().context("não foi possível abrir o consent store do microfone");
    const auto mic = section->is_object() ? section->find("microphone") : section->end();
    if (!section->is_object() || mic == section->end() || !mic->is_object())
      return make_error("não foi possível abrir o consent store do microfone: chave ausente");
    ConsentSnapshot snap;
    snap.packaged = subkeys(*mic);
    const auto np = mic->find("NonPackaged");
    if (np != mic->end() && np->is_object()) snap.non_packaged = subkeys(*np);
    return snap;
  }
};

}  // namespace

namespace sim {
std::unique_ptr<ConsentStore> make_sim_consent_store() { return std::make_unique<SimConsentStore>(); }
}  // namespace sim

}  // namespace lumo::platform
