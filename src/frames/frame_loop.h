#pragma once
// The frame loop: captures one window, samples it at a fixed rate, saves a JPEG when the
// window has settled and differs enough from the last saved frame, and, when video is on,
// writes 30-second MP4 blocks of the window at 5 frames per second.
//
// Two entries, one per mode:
// - command mode (`frames`): stops on the cancellation flag, the optional time limit or the
//   end of the capture;
// - session mode (a recording's frames thread): stops on the session's stop flag or the end of
//   the capture, and samples only while the window shows a meeting.
//
// Both run on the caller's thread; the capture and the video encoder use threads of their
// own. Everything a loop touches is owned by its inputs (shared cells by shared_ptr, services
// process-lived), so a session may leave a late frames thread behind safely.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/cancellation.h"
#include "core/console.h"
#include "core/error.h"
#include "core/stop_flag.h"
#include "detect/app_rules.h"
#include "platform/clock.h"
#include "platform/video_encoder.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace lumo {

// Video blocks: the folder and the caller's block counter (numbers are taken with
// fetch-and-add, so they never repeat across runs, and a block that fails still uses up its
// number). `written`, when given, counts the blocks that were finished and put in place: what
// the caller reports. `plan`, when given, is the account's answer on video, which may come only
// during the recording: while it is unknown the loop keeps video's pace but opens no block;
// once it refuses, the loop leaves video for good (its own pace, no canvas) and a run that
// starts after the refusal is a run without video.
enum class VideoPlan : uint8_t { kUnknown, kAllowed, kRefused };

struct VideoOutput {
  std::filesystem::path folder;
  std::shared_ptr<std::atomic<uint32_t>> block_counter;
  std::shared_ptr<std::atomic<uint32_t>> written;
  std::shared_ptr<const std::atomic<VideoPlan>> plan;

  bool refused() const { return plan && plan->load() == VideoPlan::kRefused; }
};

struct FrameLoopInputs {
  platform::WindowHandle window = 0;
  App app = App::kOutro;  // session mode: decides whether the window shows a meeting
  std::optional<std::filesystem::path> local_folder;         // frames/ and frames.jsonl
  std::optional<std::filesystem::path> queue_frames_folder;  // the meeting folder's frames/
  std::optional<VideoOutput> video;                          // video on when present
  double fps = 1.0;        // raised to 0.2 when lower
  double novel = 0.0015;   // novelty threshold
  // When given, raised by one for every frame saved, also by a run that then ends in an
  // error (whose counts are not returned): the frames that exist.
  std::shared_ptr<std::atomic<uint64_t>> saved_total;
  int64_t t0_ticks = 0;    // the recording's common start, clock ticks of 100 ns
};

struct FrameLoopCounts {
  uint64_t arrived = 0;  // frames the capture had delivered at the last sample
  uint64_t saved = 0;    // frames saved

  bool operator==(const FrameLoopCounts&) const = default;
};

// The facilities a loop uses. Every member must outlive any loop run with it: the engine's
// are process-lived; tests pass their own and join the loop before dropping them.
struct FrameLoopServices {
  platform::WindowCaptureSource* capture = nullptr;
  platform::WindowSource* windows = nullptr;  // session mode: the meeting-window check
  platform::Clock* clock = nullptr;
  platform::VideoEncoderFactory encoder;
  Console* console = nullptr;  // progress and warnings, on `err`
  bool debug = false;          // one "estável=… novidade=… voláteis=…" line per sample
};

struct CommandModeLimits {
  const Cancellation* cancel = nullptr;  // process-lived
  std::optional<uint64_t> secs;          // leave once this many whole seconds have elapsed
  int64_t started_ticks = 0;             // the command's start instant on the services' clock
};

Result<FrameLoopCounts> run_frame_loop_command(const FrameLoopInputs& inputs, const CommandModeLimits& limits,
                                               const FrameLoopServices& services);

Result<FrameLoopCounts> run_frame_loop_session(const FrameLoopInputs& inputs, std::shared_ptr<const StopFlag> stop,
                                               const FrameLoopServices& services);

}  // namespace lumo
