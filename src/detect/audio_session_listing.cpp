#include "detect/audio_session_listing.h"

#include <algorithm>
#include <tuple>

namespace lumo {

std::string_view session_state_text(platform::AudioSessionState state) {
  switch (state) {
    case platform::AudioSessionState::kActive: return kSessionPlaying;
    case platform::AudioSessionState::kInactive: return "parado";
    case platform::AudioSessionState::kExpired: return "expirado";
  }
  return "expirado";
}

Result<std::vector<AudioSession>> audio_session_listing(platform::AudioSessionSource& source, platform::AudioFlow flow) {
  LUMO_TRY(auto raw, source.list_sessions(flow));
  std::vector<AudioSession> out;
  out.reserve(raw.size());
  for (const auto& s : raw)
    if (s.pid != 0) out.push_back({s.pid, std::string(session_state_text(s.state))});
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return std::tie(a.pid, a.state) < std::tie(b.pid, b.state); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace lumo
