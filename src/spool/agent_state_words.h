#pragma once
// The state words of the agent state file (LUMO_STATE_FILE): what the recording engine writes
// in its "state" member and the tray reads back. Both sides take them from here.

#include <string_view>

namespace lumo::spool {

inline constexpr std::string_view kAgentWaiting = "aguardando";
inline constexpr std::string_view kAgentRecording = "gravando";
inline constexpr std::string_view kAgentSending = "enviando";

}  // namespace lumo::spool
