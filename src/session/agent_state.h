#pragma once
// The agent state file: how a supervised engine tells the tray what it is doing. Written only
// by the recording session's own thread, at most three times per run; each write goes to a
// temporary file beside the target and is renamed over it, so a reader never meets half a
// file. Every error is dropped: the recording goes on whether or not the tray can follow it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/json.h"
#include "detect/meetings.h"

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
// {"app","platform","since","state":"gravando","title"}
Json recording_state(const MeetingDetection& detection, uint64_t since_unix);
// {"state":"enviando"}
Json sending_state();

}  // namespace lumo
