#include "platform/window_capture_path.h"

namespace lumo::platform {

WindowCapturePath choose_window_capture_path(GraphicsCaptureStep step, uint32_t hresult) {
  const bool failed = (hresult & 0x80000000u) != 0;  // the severity bit of an HRESULT
  if (!failed) return WindowCapturePath::kGraphicsCapture;
  if (step == GraphicsCaptureStep::kBorder) return WindowCapturePath::kRetryWithDefaultBorder;
  return WindowCapturePath::kGdiCopy;
}

BorderConsent border_consent_from_access_status(int32_t status) {
  switch (status) {
    case 4:
      return BorderConsent::kAllowed;
    case 0:
    case 1:
    case 2:
      return BorderConsent::kRefused;
    default:
      return BorderConsent::kUnanswered;
  }
}

uint32_t border_step_hresult(BorderConsent consent) {
  switch (consent) {
    case BorderConsent::kAllowed:
    case BorderConsent::kNotAsked:
      return 0;  // S_OK: the system decides, as it did before it had a consent to ask for
    case BorderConsent::kRefused:
      return 0x80070005u;  // E_ACCESSDENIED
    case BorderConsent::kUnanswered:
      return 0x800705B4u;  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
  }
  return 0x80070005u;
}

}  // namespace lumo::platform
