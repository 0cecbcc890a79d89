/*
 * Serialises the agent's state as compact JSON and writes it to the state file, and builds the
 * waiting, recording and sending state objects.
 */
#include "session/agent_state.h"

#include <system_error>

#include "core/file_io.h"
#include "spool/agent_state_words.h"

namespace lumo {

void AgentStateFile::write(const Json& state) const {
  if (!path_) return;
  const std::string text = json_compact(state);
  std::filesystem::path tmp = *path_;
  tmp += ".tmp";
  std::error_code ec;
  if (!write_whole_file(tmp, text).ok()) {
    std::filesystem::remove(tmp, ec);
    return;
  }
  // The temporary file is renamed over the target only once it was fully written; if either step
  // fails, the temporary is removed and the error is dropped.
  std::filesystem::rename(tmp, *path_, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

Json waiting_state() { return Json{{"state", std::string(spool::kAgentWaiting)}}; }

// An unknown platform or title is written as JSON null, so every key is always present.
Json recording_state(const MeetingDetection& d, uint64_t since_unix) {
  Json s = Json::object();
  s["app"] = app_key(d.app);
  s["platform"] = d.platform ? Json(platform_key(*d.platform)) : Json();
  s["since"] = since_unix;
  s["state"] = std::string(spool::kAgentRecording);
  s["title"] = d.title ? Json(*d.title) : Json();
  return s;
}

Json sending_state() { return Json{{"state", std::string(spool::kAgentSending)}}; }

}  // namespace lumo
