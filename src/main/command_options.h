#pragma once
// The options of `record` and `frames`, read in the order the commands check them; the
// first value that does not parse ends the command with the parser's error.

#include <cstdint>
#include <optional>
#include <string>

#include "core/args.h"
#include "core/error.h"
#include "session/record_options.h"

namespace lumo {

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
