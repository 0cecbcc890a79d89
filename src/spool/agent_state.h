#pragma once
// The agent state file (LUMO_STATE_FILE): how a supervised engine tells the tray what it is
// doing. Both sides take its format from here: the engine's writer and the tray's reader.
//
// Written only by the recording session's own thread, at most three times per run; each write
// goes to a temporary file beside the target and is renamed over it, so a reader never meets
// half a file. Every error is dropped: the recording goes on whether or not the tray can
// follow it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "spool/agent_state_words.h"

namespace lumo {

class AgentStateFile {
 public:
  // `path` is LUMO_STATE_FILE's value; none: nothing is ever written.
  explicit AgentStateFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

  // Whether the tray asked for the file (the session then prints no live lines).
  bool requested() const { return path_.has_value(); }
  void write(const Json& state) const;

 private:
  std::optional<std::filesystem::path> path_;
};

// {"state":"aguardando"}
Json waiting_state();
// {"app","platform","since","state":"gravando","title"}; a missing platform or title is null.
Json recording_state(std::string_view app, const std::optional<std::string>& platform,
                     const std::optional<std::string>& title, uint64_t since_unix);
// {"state":"enviando"}
Json sending_state();

// What the tray reads back: the state word ("aguardando" for anything it cannot read) and the
// meeting title.
struct AgentState {
  std::string state;
  std::optional<std::string> title;
};
AgentState parse_agent_state(const std::string& text);

}  // namespace lumo
