/*
 * Turns the argument list into RecordOptions or FramesOptions. Numeric options are parsed in a
 * fixed order, and the first failure returns that parser's error. Flags become booleans, and the
 * rest stay as text. Absent options keep the structs' defaults.
 */
#include "main/command_options.h"

#include "core/numbers.h"

namespace lumo {

Result<RecordOptions> read_record_options(const ArgList& args) {
  RecordOptions o;
  if (auto v = args.value("--rate")) {
    LUMO_TRY(o.rate_hz, parse_u32(*v));
  }
  if (auto v = args.value("--secs")) {
    LUMO_TRY(o.secs, parse_u64(*v));
  }
  o.no_mic = args.flag("--no-mic");
  o.no_frames = args.flag("--no-frames");
  o.no_video = args.flag("--no-video");
  if (auto v = args.value("--fps")) {
    LUMO_TRY(o.fps, parse_decimal(*v));
  }
  o.window = args.value("--window");
  o.auto_mode = args.flag("--auto");
  if (auto v = args.value("--codec")) {
    // Only "opus" and "wav" are accepted; "opus" leaves o.wav as it was.
    if (*v == "wav") {
      o.wav = true;
    } else if (*v != "opus") {
      return Error("--codec deve ser opus ou wav");
    }
  }
  o.offline = args.flag("--offline");
  o.keep_local = args.flag("--keep-local");
  o.system = args.flag("--system");
  // The pid is kept as text and not parsed here.
  o.pid = args.value("--pid");
  o.process = args.value("--process");
  o.out = args.value("--out");
  o.out_root = args.value("--out-root");
  return o;
}

// With "--fps abc --secs x" the error is about --fps, since it is read first.
Result<FramesOptions> read_frames_options(const ArgList& args) {
  FramesOptions o;
  if (auto v = args.value("--fps")) {
    LUMO_TRY(o.fps, parse_decimal(*v));
  }
  if (auto v = args.value("--novel")) {
    LUMO_TRY(o.novel, parse_decimal(*v));
  }
  if (auto v = args.value("--secs")) {
    LUMO_TRY(o.secs, parse_u64(*v));
  }
  o.window = args.value("--window");
  o.process = args.value("--process");
  o.out = args.value("--out");
  o.video = args.value("--video");
  return o;
}

}  // namespace lumo
