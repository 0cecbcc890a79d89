#pragma once
// The audio sessions of one data flow as the engine shows and uses them: one line per
// process and state, ordered by process id, whatever device each session is on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_sessions.h"

namespace lumo {

struct AudioSession {
  uint32_t pid = 0;
  std::string state;  // "tocando", "parado" or "expirado"

  bool operator==(const AudioSession&) const = default;
};

inline constexpr std::string_view kSessionPlaying = "tocando";

std::string_view session_state_text(platform::AudioSessionState state);

// Sorted by pid, then state text; a process with sessions on several devices in the same
// state appears once. Errors are the listing's own.
Result<std::vector<AudioSession>> audio_session_listing(platform::AudioSessionSource& source, platform::AudioFlow flow);

}  // namespace lumo
