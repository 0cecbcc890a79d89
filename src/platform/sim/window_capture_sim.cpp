// Stands in for Windows Graphics Capture: the simulated desktop's window pictures (an image
// file per window, plus animated rectangles standing for video tiles and clocks), delivered
// by a thread of its own at the minimum update interval, as the real capture would.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "core/paths.h"
#include "core/worker.h"
#include "platform/sim/image_file.h"
#include "platform/sim/sim_desktop.h"
#include "platform/window_capture.h"
#include "platform/sim/sim_parts.h"

namespace lumo::platform {

namespace {

// Windows without an explicit "hwnd" get one from their position (as the window list does).
constexpr WindowHandle kFirstImplicitHandle = 0x10000;
constexpr uint32_t kDefaultWidth = 640;
constexpr uint32_t kDefaultHeight = 360;

struct Rect {
  int64_t x = 0, y = 0, w = 0, h = 0;
};

struct WindowPicture {
  std::optional<std::string> picture;  // image file, relative to the desktop folder
  uint32_t width = kDefaultWidth;      // without a picture: a grey window of this size
  uint32_t height = kDefaultHeight;
  std::vector<Rect> animated;
  bool minimized = false;
  bool border_required = false;          // a start without the border fails
  std::optional<std::string> refuse;     // every start fails with this text
};

enum class Lookup { kFound, kGone, kUnreadable };

// The window's entry in the desktop; kUnreadable when the desktop file is damaged.
Lookup find_window(WindowHandle handle, WindowPicture& out) {
  auto section = sim::read_section("windows");
  if (!section.ok()) return Lookup::kUnreadable;
  if (!section->is_array()) return Lookup::kGone;
  WindowHandle implicit = kFirstImplicitHandle;
  for (const Json& w : *section) {
    const WindowHandle position_handle = implicit;
    implicit += 4;
    if (!w.is_object() || json_uint(w, "hwnd").value_or(position_handle) != handle) continue;
    out = WindowPicture{};
    out.picture = json_string(w, "picture");
    out.width = static_cast<uint32_t>(std::min<uint64_t>(json_uint(w, "width").value_or(kDefaultWidth), 16384));
    out.height = static_cast<uint32_t>(std::min<uint64_t>(json_uint(w, "height").value_or(kDefaultHeight), 16384));
    out.minimized = json_bool(w, "minimized").value_or(false);
    if (auto a = w.find("animated"); a != w.end() && a->is_array()) {
      for (const Json& r : *a) {
        if (!r.is_object()) continue;
        out.animated.push_back(Rect{json_int(r, "x").value_or(0), json_int(r, "y").value_or(0),
                                    json_int(r, "w").value_or(0), json_int(r, "h").value_or(0)});
      }
    }
    if (auto c = w.find("capture"); c != w.end() && c->is_object()) {
      out.border_required = json_bool(*c, "border_required").value_or(false);
      out.refuse = json_string(*c, "refuse");
    }
    return Lookup::kFound;
  }
  return Lookup::kGone;
}

// The picture file's identity: re-decoded only when its size or time changes.
struct FileStamp {
  std::filesystem::file_time_type time{};
  uintmax_t size = 0;
  std::string path;
  bool operator==(const FileStamp&) const = default;
};

class SimPainter {
 public:
  // Brings the composed frame up to date; false when there is nothing new to deliver.
  bool paint(const WindowPicture& w) {
    bool changed = false;
    if (w.picture) {
      const auto file = sim::desktop_file(*w.picture);
      std::error_code ec;
      FileStamp stamp{std::filesystem::last_write_time(file, ec), 0, path_utf8(file)};
      if (!ec) stamp.size = std::filesystem::file_size(file, ec);
      if (ec) return false;  // the file is being replaced: keep the last frame
      if (!stamp_ || !(*stamp_ == stamp)) {
        auto img = sim::read_image_file(file);
        // A damaged picture delivers nothing, as a window that does not repaint.
        if (!img.ok()) return false;
        stamp_ = stamp;
        base_ = std::move(*img);
        composed_ = base_.pixels;
        changed = true;
      }
    } else if (!stamp_ || base_.width != w.width || base_.height != w.height || !stamp_->path.empty()) {
      stamp_ = FileStamp{};
      base_.width = w.width;
      base_.height = w.height;
      base_.pixels.assign(size_t(w.width) * w.height * 4, 0x80);
      for (size_t i = 3; i < base_.pixels.size(); i += 4) base_.pixels[i] = 255;
      composed_ = base_.pixels;
      changed = true;
    }
    if (!w.animated.empty()) {
      ++tick_;
      // Each delivered frame gets a colour far from the previous one in every channel.
      const uint8_t b = static_cast<uint8_t>(tick_ * 67), g = static_cast<uint8_t>(tick_ * 131 + 40),
                    r = static_cast<uint8_t>(tick_ * 29 + 90);
      for (const Rect& rect : w.animated) {
        const int64_t x0 = std::clamp<int64_t>(rect.x, 0, base_.width), x1 = std::clamp<int64_t>(rect.x + rect.w, 0, base_.width);
        const int64_t y0 = std::clamp<int64_t>(rect.y, 0, base_.height), y1 = std::clamp<int64_t>(rect.y + rect.h, 0, base_.height);
        for (int64_t y = y0; y < y1; ++y) {
          uint8_t* p = composed_.data() + (size_t(y) * base_.width + size_t(x0)) * 4;
          for (int64_t x = x0; x < x1; ++x, p += 4) {
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
          }
        }
      }
      changed = true;
    }
    return changed;
  }

  const std::vector<uint8_t>& pixels() const { return composed_; }
  uint32_t width() const { return base_.width; }
  uint32_t height() const { return base_.height; }

 private:
  std::optional<FileStamp> stamp_;
  sim::BgraImage base_;
  std::vector<uint8_t> composed_;
  uint64_t tick_ = 0;
};

Result<Unit> run_capture(WindowHandle window, std::chrono::milliseconds interval, std::shared_ptr<FrameSlot> slot,
                         std::stop_token stop) {
  SimPainter painter;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    WindowPicture w;
    const Lookup found = find_window(window, w);
    if (found == Lookup::kGone) return Unit{};  // the window closed: the capture ends by itself
    if (found == Lookup::kFound && !w.minimized && painter.paint(w) && painter.width() > 0 && painter.height() > 0)
      slot->store(painter.pixels().data(), painter.width(), painter.height(), size_t(painter.width()) * 4);
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) return Unit{};
  }
}

class SimCapture final : public WindowCapture {
 public:
  explicit SimCapture(std::unique_ptr<Worker<Unit>> worker) : worker_(std::move(worker)) {}
  ~SimCapture() override { (void)stop(); }

  bool ended() override { return worker_->finished(); }

  Status stop() override {
    if (stopped_) return ok_status();
    stopped_ = true;
    worker_->request_stop();
    if (!worker_->join_for(std::chrono::seconds(5))) return Error("a captura não terminou em 5 s");
    auto r = worker_->take_result("pânico na captura");
    if (!r.ok()) return std::move(r).error();
    return ok_status();
  }

 private:
  std::unique_ptr<Worker<Unit>> worker_;
  bool stopped_ = false;
};

class SimCaptureSource final : public WindowCaptureSource {
 public:
  Result<std::unique_ptr<WindowCapture>> start(WindowHandle window, const CaptureSettings& settings,
                                               std::shared_ptr<FrameSlot> slot) override {
    WindowPicture w;
    switch (find_window(window, w)) {
      case Lookup::kGone:
        return make_error("CreateForWindow: identificador de janela inválido (0x80070578)");
      case Lookup::kUnreadable:
        return Error("CreateForWindow: falha não especificada (0x80004005)");
      case Lookup::kFound:
        break;
    }
    if (w.refuse) return Error(*w.refuse);
    if (w.border_required && !settings.border_default)
      return Error("IsBorderRequired: não implementado (0x80004001)");
    const auto interval = std::max(settings.min_update_interval, std::chrono::milliseconds(1));
    LUMO_TRY(auto worker, Worker<Unit>::start("captura de janela", [window, interval, slot](std::stop_token st) {
               return run_capture(window, interval, slot, st);
             }));
    return std::unique_ptr<WindowCapture>(new SimCapture(std::move(worker)));
  }
};

}  // namespace

namespace sim {
std::unique_ptr<WindowCaptureSource> make_sim_window_capture() { return std::make_unique<SimCaptureSource>(); }
}  // namespace sim

}  // namespace lumo::platform
