// Placeholder until the X11 window capture lands.
#include "platform/linux/native_parts.h"

namespace lumo::platform::native_linux {
namespace {
class X11Capture final : public WindowCaptureSource {
 public:
  Result<std::unique_ptr<WindowCapture>> start(WindowHandle, const CaptureSettings&, std::shared_ptr<FrameSlot>) override {
    return make_error("captura X11: ainda não implementada");
  }
};
}  // namespace
std::unique_ptr<WindowCaptureSource> make_x11_window_capture() { return std::make_unique<X11Capture>(); }
}  // namespace lumo::platform::native_linux
