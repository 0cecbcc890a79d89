#include "frames/frame_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "core/json.h"
#include "core/paths.h"
#include "detect/meeting_window.h"
#include "frames/jpeg.h"
#include "frames/selection.h"
#include "frames/video_blocks.h"
#include "spool/entry.h"
#include "spool/layout.h"

namespace lumo {

namespace {

constexpr double kMinFps = 0.2;
constexpr int64_t kTicksPerMs = 10'000;
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr std::chrono::milliseconds kVideoPeriod{kVideoFrameMs};
constexpr std::chrono::milliseconds kVideoUpdateInterval{100};
// Long sampling periods are slept in slices so the command's time limit is noticed promptly;
// a stop wakes a slice at once.
constexpr std::chrono::milliseconds kSleepSlice{100};

int64_t ms_since(int64_t t0, int64_t now_ticks) { return now_ticks <= t0 ? 0 : (now_ticks - t0) / kTicksPerMs; }

Status write_file(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  if (out) out.flush();
  if (!out) return make_error("{}: não foi possível gravar", path_utf8(path));
  return ok_status();
}

// Starts the capture without the border, then once more with the system's default.
Result<std::unique_ptr<platform::WindowCapture>> start_capture(const FrameLoopServices& sv, platform::WindowHandle window,
                                                               std::chrono::milliseconds interval,
                                                               std::shared_ptr<platform::FrameSlot> slot) {
  platform::CaptureSettings settings;
  settings.border_default = false;
  settings.min_update_interval = interval;
  auto first = sv.capture->start(window, settings, slot);
  if (first.ok()) return first;
  sv.console->err(fmt::format("sem moldura não suportado ({}); usando o padrão\n", first.error()));
  settings.border_default = true;
  return sv.capture->start(window, settings, slot);
}

class FrameLoop {
 public:
  // `wake` (may be null) is the stop that `stop_now` answers for; a sleep ends when it comes.
  FrameLoop(const FrameLoopInputs& in, const FrameLoopServices& sv, std::function<bool()> stop_now,
            const WaitableStop* wake, bool session)
      : in_(in), sv_(sv), stop_now_(std::move(stop_now)), wake_(wake), session_(session), selector_(in.novel) {}

  Result<FrameLoopCounts> run() {
    const double fps = std::max(in_.fps, kMinFps);
    const int64_t period_ticks = int64_t(std::llround(kTicksPerSecond / fps));
    const auto half_period = std::chrono::milliseconds(std::max<int64_t>(period_ticks / 2 / kTicksPerMs, 1));
    const bool video = in_.video && !in_.video->refused();

    auto slot = std::make_shared<platform::FrameSlot>();
    LUMO_TRY(auto capture, start_capture(sv_, in_.window, video ? kVideoUpdateInterval : half_period, slot));

    Status outcome = prepare_folders(video);
    if (outcome.ok()) outcome = iterate(*capture, *slot, period_ticks);

    if (blocks_) blocks_->close(ms_since(in_.t0_ticks, sv_.clock->ticks_100ns()));
    auto stopped = capture->stop();
    if (jsonl_.is_open()) jsonl_.close();
    if (!outcome.ok()) return std::move(outcome).error();
    if (!stopped.ok()) return make_error("parar captura: {}", stopped.error());
    return counts_;
  }

 private:
  // `video`: the run's one reading of the plan, which also chose the capture's interval.
  Status prepare_folders(bool video) {
    std::error_code ec;
    if (in_.local_folder) {
      const auto frames = *in_.local_folder / "frames";
      std::filesystem::create_directories(frames, ec);
      if (ec) return make_error("{}: {}", path_utf8(frames), ec.message());
      const auto index = *in_.local_folder / "frames.jsonl";
      jsonl_.open(index, std::ios::binary | std::ios::app);
      if (!jsonl_) return make_error("{}: não foi possível abrir", path_utf8(index));
    }
    if (in_.queue_frames_folder) {
      std::filesystem::create_directories(*in_.queue_frames_folder, ec);
      if (ec) return make_error("{}: {}", path_utf8(*in_.queue_frames_folder), ec.message());
    }
    if (video) blocks_.emplace(*in_.video, sv_.encoder, *sv_.console);
    return ok_status();
  }

  // Sleeps `d` unless a stop comes first.
  void sleep(std::chrono::milliseconds d) {
    // In a session the stop flag is the only reason to stop, and it wakes the sleep itself;
    // command mode also has its time limit, looked at between slices.
    if (session_ && wake_ != nullptr) {
      if (!stop_now_()) (void)sv_.clock->sleep_for(d, *wake_);
      return;
    }
    while (d.count() > 0 && !stop_now_()) {
      const auto slice = std::min(d, kSleepSlice);
      if (wake_ != nullptr) {
        if (sv_.clock->sleep_for(slice, *wake_)) return;
      } else {
        sv_.clock->sleep_for(slice);
      }
      d -= slice;
    }
  }

  Status iterate(platform::WindowCapture& capture, platform::FrameSlot& slot, int64_t period_ticks) {
    const auto sample_period = std::chrono::milliseconds(std::max<int64_t>(period_ticks / kTicksPerMs, 1));
    auto loop_period = blocks_ ? kVideoPeriod : sample_period;
    int64_t last_sample = sv_.clock->ticks_100ns();
    while (!stop_now_() && !capture.ended()) {
      sleep(loop_period);
      if (blocks_ && in_.video->refused()) {
        // The plan said no while the loop waited at video's pace: no block was ever opened.
        blocks_.reset();
        loop_period = sample_period;
      }
      const bool in_meeting = !session_ || is_meeting_window(in_.app, in_.window, *sv_.windows);
      const int64_t now = sv_.clock->ticks_100ns();
      if (blocks_) blocks_->step(ms_since(in_.t0_ticks, now), in_meeting, slot);
      if (now - last_sample < period_ticks) continue;
      last_sample = now;
      if (!in_meeting) {
        selector_.forget_previous();
        continue;
      }
      uint64_t width = 0, height = 0, arrived = 0;
      {
        std::lock_guard lock(slot.mu);
        if (slot.arrived == 0) continue;
        width = slot.width;
        height = slot.height;
        arrived = slot.arrived;
        frame_.resize(slot.pixels.size());
        if (!frame_.empty()) std::memcpy(frame_.data(), slot.pixels.data(), frame_.size());
      }
      // An empty picture (or a slot out of step with its size) has nothing to judge or save.
      if (width == 0 || height == 0 || frame_.size() < width * height * 4) continue;
      make_thumbnail(frame_.data(), width, height, thumb_);
      const SampleVerdict v = selector_.observe(thumb_);
      if (sv_.debug) {
        sv_.console->err(
            fmt::format("estável={} novidade={:.4f} voláteis={}\n", v.stable, v.novelty, v.volatile_cells));
      }
      if (v.save) {
        LUMO_TRY_STATUS(save(v, width, height));
        ++counts_.saved;
        if (in_.saved_total) in_.saved_total->fetch_add(1);
        selector_.mark_saved(thumb_);
      }
      counts_.arrived = arrived;
    }
    return ok_status();
  }

  Status save(const SampleVerdict& v, uint64_t width, uint64_t height) {
    const int64_t n = ms_since(in_.t0_ticks, sv_.clock->ticks_100ns());
    LUMO_TRY(auto jpeg, jpeg_.encode(frame_.data(), width, height));
    const std::string name = spool::frame_stem(uint64_t(n));
    const double changed = std::round(v.novelty * 10000.0) / 10000.0;
    if (in_.local_folder) {
      LUMO_TRY_STATUS(write_file(*in_.local_folder / "frames" / (name + ".jpg"), jpeg.first, jpeg.second));
      Json line = {{"changed", changed},
                   {"file", "frames/" + name + ".jpg"},
                   {"h", height},
                   {"t_ms", n},
                   {"volatile_blocks", v.volatile_cells},
                   {"w", width}};
      jsonl_ << json_compact(line) << '\n';
      jsonl_.flush();
      if (!jsonl_) return make_error("{}: não foi possível gravar", path_utf8(*in_.local_folder / "frames.jsonl"));
    }
    if (in_.queue_frames_folder) {
      const auto& dir = *in_.queue_frames_folder;
      Json side = {{"changed", changed}, {"h", height}, {"w", width}};
      LUMO_TRY_STATUS(spool::commit_entry(dir, name, json_compact(side),
                                          {reinterpret_cast<const char*>(jpeg.first), jpeg.second},
                                          spool::kFrameExtension));
    }
    return ok_status();
  }

  const FrameLoopInputs& in_;
  const FrameLoopServices& sv_;
  std::function<bool()> stop_now_;
  const WaitableStop* wake_;
  bool session_;
  FrameSelector selector_;
  JpegEncoder jpeg_;
  Thumbnail thumb_{};
  std::vector<uint8_t> frame_;
  std::ofstream jsonl_;
  std::optional<VideoBlocks> blocks_;
  FrameLoopCounts counts_;
};

}  // namespace

Result<FrameLoopCounts> run_frame_loop_command(const FrameLoopInputs& inputs, const CommandModeLimits& limits,
                                               const FrameLoopServices& services) {
  platform::Clock* clock = services.clock;
  auto stop_now = [&limits, clock] {
    if (limits.cancel && limits.cancel->requested()) return true;
    if (limits.secs) {
      const int64_t elapsed = clock->ticks_100ns() - limits.started_ticks;
      if (elapsed >= 0 && uint64_t(elapsed / kTicksPerSecond) >= *limits.secs) return true;
    }
    return false;
  };
  return FrameLoop(inputs, services, stop_now, limits.cancel, false).run();
}

Result<FrameLoopCounts> run_frame_loop_session(const FrameLoopInputs& inputs, std::shared_ptr<const StopFlag> stop,
                                               const FrameLoopServices& services) {
  auto stop_now = [stop] { return stop && stop->raised(); };
  return FrameLoop(inputs, services, stop_now, stop.get(), true).run();
}

}  // namespace lumo
