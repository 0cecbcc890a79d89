// Stands in for the WASAPI session manager of every active endpoint: the simulated
// desktop's "audio_sessions" section, devices per data flow with their sessions.
#include <limits>

#include "platform/audio_sessions.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_parts.h"

namespace lumo::platform {

namespace {

// Maps a session's "state" member to AudioSessionState: no member counts as active, the strings
// "active" and "inactive" map directly, and any other string, any integer other than 0 or 1, or
// any other JSON type gives kExpired.
AudioSessionState session_state(const Json& session) {
  auto it = session.find("state");
  if (it == session.end()) return AudioSessionState::kActive;
  if (it->is_string()) {
    const auto s = it->get<std::string>();
    if (s == "active") return AudioSessionState::kActive;
    if (s == "inactive") return AudioSessionState::kInactive;
    return AudioSessionState::kExpired;
  }
  // A raw AudioSessionState number, as GetState reports it.
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    if (v == 0) return AudioSessionState::kInactive;
    if (v == 1) return AudioSessionState::kActive;
  }
  return AudioSessionState::kExpired;
}

class SimAudioSessions final : public AudioSessionSource {
 public:
  Result<std::vector<AudioSessionEntry>> list_sessions(AudioFlow flow) override {
    auto section = sim::read_section("audio_sessions");
    if (!section.ok()) return std::move(section).error().context("não foi possível listar as sessões de áudio");
    std::vector<AudioSessionEntry> out;
    // A desktop without the section has no devices, so the result is an empty list rather than an
    // error; only a present non-object section fails.
    if (section->is_null()) return out;
    // Any flow other than kRender reads the "capture" list.
    const char* flow_name = flow == AudioFlow::kRender ? "render" : "capture";
    if (!section->is_object())
      return make_error("não foi possível listar as sessões de áudio: a seção audio_sessions não é um objeto");
    const auto devices = section->find(flow_name);
    if (devices == section->end() || devices->is_null()) return out;
    if (!devices->is_array())
      return make_error("não foi possível listar as sessões de áudio: {} não é uma lista de dispositivos", flow_name);
    for (const Json& device : *devices) {
      // Non-object entries are skipped, as are devices marked inactive or as lacking a session
      // manager; both flags count as true when absent.
      if (!device.is_object() || !json_bool(device, "active").value_or(true)) continue;
      if (!json_bool(device, "session_manager").value_or(true)) continue;
      // An "error" string on a device that passed those filters fails the whole listing and
      // discards sessions already gathered from earlier devices.
      if (auto failure = json_string(device, "error")) return Error(*failure);
      const auto sessions = device.find("sessions");
      if (sessions == device.end() || !sessions->is_array()) continue;
      for (const Json& s : *sessions) {
        const auto pid = json_uint(s, "pid");
        // Entries without a pid, with pid 0, or with a pid beyond 32 bits are dropped; duplicate
        // pids are kept as separate entries.
        if (!pid || *pid == 0 || *pid > std::numeric_limits<uint32_t>::max()) continue;
        out.push_back({static_cast<uint32_t>(*pid), session_state(s)});
      }
    }
    return out;
  }
};

}  // namespace

namespace sim {
std::unique_ptr<AudioSessionSource> make_sim_audio_sessions() { return std::make_unique<SimAudioSessions>(); }
}  // namespace sim

}  // namespace lumo::platform
