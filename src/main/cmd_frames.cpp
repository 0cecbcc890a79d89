/*
 * Runs the frames command. It reads the options, chooses the window, creates the output folder and
 * runs the frame loop with the cancellation and --secs as limits. Then it writes a JSON summary to
 * frames-meta.json and prints the same text. CPU cost is process kernel plus user time over the
 * run, measured against steady-clock wall time and the processor count.
 */
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/version.h"
#include "frames/frame_loop.h"
#include "frames/window_choice.h"
#include "main/command_options.h"
#include "main/commands.h"
#include "main/frames_services.h"
#include "platform/process_times.h"

namespace lumo {

namespace {

// Sums kernel and user time in 100-ns units; a failed read gives 0, though the percentage below is
// only computed when both reads succeeded.
uint64_t cpu_total(const Result<platform::ProcessCpuTime>& t) {
  return t.ok() ? t->kernel_100ns + t->user_100ns : 0;
}

// Two decimals: 12.3456 becomes 1234.56, rounds to 1235, giving 12.35.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

// The screen side of a recording alone: one window into a local folder, and what it cost.
Status command_frames(const CommandContext& ctx) {
  LUMO_TRY(FramesOptions options, read_frames_options(ctx.args));
  const EngineServices& s = ctx.services;
  LUMO_TRY(WindowChoice window,
           choose_window(options.window, options.process, s.desktop.processes, s.desktop.windows, s.console));

  platform::Clock& clock = s.clock;
  // Without --out the folder is out/ followed by the current Unix seconds.
  const std::string out_text = options.out ? *options.out : fmt::format("out/{}", unix_seconds(clock.now()));
  const auto out = utf8_path(out_text);
  std::error_code ec;
  // An existing folder is not an error, so a run may reuse a folder; failures arrive through ec,
  // not exceptions.
  std::filesystem::create_directories(out, ec);
  if (ec) return make_error("{}: {}", out_text, ec.message());

  const auto cpu_start = platform::process_cpu_time();
  const auto started = std::chrono::steady_clock::now();
  // The same tick value is the frames' time origin and the start for the --secs limit, so both
  // count from one instant.
  const int64_t t0 = clock.ticks_100ns();

  s.console.err(fmt::format("capturando a {} quadro(s)/s → {} (Ctrl+C para parar)\n", options.fps, out_text));

  FrameLoopInputs inputs;
  inputs.window = window.handle;
  inputs.app = window.app;
  inputs.local_folder = out;
  if (options.video)
    inputs.video = VideoOutput{utf8_path(*options.video), std::make_shared<std::atomic<uint32_t>>(0)};
  inputs.fps = options.fps;
  inputs.novel = options.novel;
  inputs.t0_ticks = t0;
  CommandModeLimits limits;
  limits.cancel = &ctx.cancel;
  limits.secs = options.secs;
  limits.started_ticks = t0;
  LUMO_TRY(FrameLoopCounts counts, run_frame_loop_command(inputs, limits, frame_loop_services(s)));

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint32_t processors = platform::available_processors();
  const auto cpu_end = platform::process_cpu_time();
  // Example: a CPU difference of 15,000,000 units is 1.5 s; over 10 s on 4 processors that is 1.5
  // / 10 / 4 × 100 = 3.75 percent.
  const double cpu_seconds =
      cpu_start.ok() && cpu_end.ok() ? double(cpu_total(cpu_end) - cpu_total(cpu_start)) / 1e7 : 0.0;
  // The seconds > 0 check keeps a zero-length run from dividing by zero.
  const double percent = seconds > 0 ? cpu_seconds / seconds / processors * 100.0 : 0.0;

  Json meta = {{"cpu_percent_of_machine", round2(percent)},
               {"fps", options.fps},
               {"frames_arrived", counts.arrived},
               {"frames_saved", counts.saved},
               {"kind", "frames"},
               {"novel", options.novel},
               {"seconds", seconds},
               {"tool", fmt::format("lumo-cap {}", kVersion)}};
  const std::string text = json_pretty(meta);
  const auto meta_file = out / "frames-meta.json";
  {
    // An existing meta file is truncated; a failed open, write or flush each leaves the stream
    // failed and returns the error.
    std::ofstream f(meta_file, std::ios::binary | std::ios::trunc);
    if (f) f << text;
    if (f) f.flush();
    if (!f) return make_error("{}: não foi possível gravar", path_utf8(meta_file));
  }
  s.console.out(text + "\n");
  return ok_status();
}

}  // namespace lumo
