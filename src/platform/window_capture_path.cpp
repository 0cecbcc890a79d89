#include "platform/window_capture_path.h"

namespace lumo::platform {

WindowCapturePath choose_window_capture_path(GraphicsCaptureStep step, uint32_t hresult) {
  const bool failed = (hresult & 0x80000000u) != 0;  // the severity bit of an HRESULT
  if (!failed) return WindowCapturePath::kGraphicsCapture;
  if (step == GraphicsCaptureStep::kBorder) return WindowCapturePath::kRetryWithDefaultBorder;
  return WindowCapturePath::kGdiCopy;
}

}  // namespace lumo::platform
