#pragma once
// The options of `record` and `frames`, read in the order the commands check them; the
// first value that does not parse ends the command with the parser's error.

#include <cstdint>
#include <optional>
#include <string>

#include "core/args.h"
#include "core/error.h"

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

// --rate, --secs, the flags, --fps, --window, --auto, --codec (in that order), then the
// target and folder options as text.
Result<RecordOptions> read_record_options(const ArgList& args);

struct FramesOptions {
  double fps = 1.0;
  double novel = 0.0015;
  std::optional<uint64_t> secs;
  std::optional<std::string> window;
  std::optional<std::string> process;
  std::optional<std::string> out;
  std::optional<std::string> video;
};

// --fps, --novel, --secs (in that order), then the window, folder and video options as text.
Result<FramesOptions> read_frames_options(const ArgList& args);

}  // namespace lumo
