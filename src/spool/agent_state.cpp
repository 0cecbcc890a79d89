/*
 * Builds the agent state objects, writes one to the state file through a temporary beside it, and
 * parses a state text back for the tray. The writer drops every error, and the parser falls back
 * to the waiting word.
 */
#include "spool/agent_state.h"

#include <system_error>

#include "core/file_io.h"

namespace lumo {

void AgentStateFile::write(const Json& state) const {
  if (!path_) return;
  const std::string text = json_compact(state);
  std::filesystem::path tmp = *path_;
  tmp += ".tmp";
  std::error_code ec;
  // A failed write removes the temporary, so nothing is left beside the target, which keeps its
  // previous content.
  if (!write_whole_file(tmp, text).ok()) {
    std::filesystem::remove(tmp, ec);
    return;
  }
  std::filesystem::rename(tmp, *path_, ec);
  // A failed rename also removes the temporary; the target stays as the last complete write.
  if (ec) std::filesystem::remove(tmp, ec);
}

Json waiting_state() { return Json{{"state", std::string(spool::kAgentWaiting)}}; }

Json recording_state(std::string_view app, const std::optional<std::string>& platform,
                     const std::optional<std::string>& title, uint64_t since_unix) {
  Json s = Json::object();
  s["app"] = std::string(app);
  s["platform"] = platform ? Json(*platform) : Json();
  s["since"] = since_unix;
  s["state"] = std::string(spool::kAgentRecording);
  s["title"] = title ? Json(*title) : Json();
  return s;
}

Json sending_state() { return Json{{"state", std::string(spool::kAgentSending)}}; }

AgentState parse_agent_state(const std::string& text) {
  // Starting from the waiting word with no title means unparsable text, or a value that is not an
  // object, reads as waiting.
  AgentState st{std::string(spool::kAgentWaiting), std::nullopt};
  auto parsed = json_parse(text);
  if (!parsed.ok() || !parsed->is_object()) return st;
  if (auto word = json_string(*parsed, "state")) st.state = *word;
  st.title = json_string(*parsed, "title");
  return st;
}

}  // namespace lumo
