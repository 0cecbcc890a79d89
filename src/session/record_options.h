#pragma once
// What `record` was asked to do, as read from its command line (src/main reads them).

#include <cstdint>
#include <optional>
#include <string>

namespace lumo {

struct RecordOptions {
  uint32_t rate_hz = 48000;
  std::optional<uint64_t> secs;
  bool no_mic = false;
  bool no_frames = false;
  bool no_video = false;
  double fps = 1.0;
  std::optional<std::string> window;
  bool auto_mode = false;
  bool wav = false;  // --codec wav
  bool offline = false;
  bool keep_local = false;
  bool system = false;
  std::optional<std::string> pid;  // parsed at target selection, after the service checks
  std::optional<std::string> process;
  std::optional<std::string> out;
  std::optional<std::string> out_root;
};

}  // namespace lumo
