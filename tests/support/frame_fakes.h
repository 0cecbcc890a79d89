#pragma once
// Fakes for the frame loop: a window capture whose frames the test paints by hand, and a video
// encoder that records what it was sent.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/video_encoder.h"
#include "platform/window_capture.h"

namespace lumo::testing {

// A capture that delivers a frame only when the test calls deliver(); `on_sleep` hooks let a
// test change the picture between samples through the stepped clock.
class FakeWindowCapture final : public platform::WindowCaptureSource {
 public:
  struct Control final : platform::WindowCapture {
    std::shared_ptr<std::atomic<bool>> ended_flag;
    bool ended() override { return ended_flag->load(); }
    Status stop() override { return ok_status(); }
  };

  std::vector<platform::CaptureSettings> starts;
  int refuse_first = 0;  // this many starts fail
  std::shared_ptr<platform::FrameSlot> slot;
  std::shared_ptr<std::atomic<bool>> ended_flag = std::make_shared<std::atomic<bool>>(false);

  Result<std::unique_ptr<platform::WindowCapture>> start(platform::WindowHandle, const platform::CaptureSettings& s,
                                                         std::shared_ptr<platform::FrameSlot> target) override {
    starts.push_back(s);
    if (refuse_first > 0) {
      --refuse_first;
      return Error("sem suporte (0x80004001)");
    }
    slot = std::move(target);
    auto c = std::make_unique<Control>();
    c->ended_flag = ended_flag;
    return std::unique_ptr<platform::WindowCapture>(std::move(c));
  }

  void deliver(const std::vector<uint8_t>& bgra, uint64_t w, uint64_t h) { slot->store(bgra.data(), w, h, w * 4); }
};

struct RecordedVideo {
  std::vector<std::filesystem::path> files;
  std::vector<std::vector<int64_t>> timestamps;  // per file
  std::vector<std::vector<uint8_t>> last_canvas;
  int refuse_sends = 0;       // this many sends fail
  bool fail_finish = false;   // every finish fails
  bool fail_create = false;   // every creation fails
};

inline platform::VideoEncoderFactory recording_encoder(std::shared_ptr<RecordedVideo> rec) {
  struct Enc final : platform::VideoEncoder {
    std::shared_ptr<RecordedVideo> rec;
    size_t index = 0;
    Status send_frame(const uint8_t* canvas, int64_t ticks) override {
      if (rec->refuse_sends > 0) {
        --rec->refuse_sends;
        return Error("fila cheia");
      }
      rec->timestamps[index].push_back(ticks);
      rec->last_canvas[index].assign(canvas, canvas + 1280 * 720 * 4);
      return ok_status();
    }
    Status finish() override {
      if (rec->fail_finish) return Error("disco cheio");
      return ok_status();
    }
  };
  return [rec](const platform::VideoSettings&, const std::filesystem::path& file)
             -> Result<std::unique_ptr<platform::VideoEncoder>> {
    if (rec->fail_create) return Error("nenhum codificador H.264 (0x80070057)");
    std::ofstream(file, std::ios::binary) << "mp4";
    auto e = std::make_unique<Enc>();
    e->rec = rec;
    e->index = rec->files.size();
    rec->files.push_back(file);
    rec->timestamps.emplace_back();
    rec->last_canvas.emplace_back();
    return std::unique_ptr<platform::VideoEncoder>(std::move(e));
  };
}

}  // namespace lumo::testing
