// The Windows backend's choice between Windows Graphics Capture, a second attempt with the
// default border, and the GDI copy, on the answers real systems give.
#include <gtest/gtest.h>

#include "platform/window_capture_path.h"

namespace lumo::platform {
namespace {

// Each failure before the border step goes to the GDI copy, whatever its HRESULT. A failure at the
// border step retries with the default border. At the session step both S_OK (0) and S_FALSE (1)
// count as success and choose Graphics Capture.
TEST(WindowCapturePath, FailuresOfTheSetUpFallBackToGdiAndOnlyARefusedBorderRetries) {
  using Step = GraphicsCaptureStep;
  using Path = WindowCapturePath;
  struct Case {
    const char* what;
    Step step;
    // The HRESULT is kept as its unsigned 32-bit pattern, so failures appear as 0x8... values.
    uint32_t hresult;
    Path want;
  };
  const Case cases[] = {
      {"no WinRT class (Wine 8, Windows before 1803): REGDB_E_CLASSNOTREG", Step::kActivation, 0x80040154u, Path::kGdiCopy},
      {"no free-threaded pool (Windows before 1903): E_NOINTERFACE", Step::kActivation, 0x80004002u, Path::kGdiCopy},
      {"no Direct3D 11 device: DXGI_ERROR_UNSUPPORTED", Step::kDevice, 0x887A0004u, Path::kGdiCopy},
      {"no CreateDirect3D11DeviceFromDXGIDevice in d3d11.dll", Step::kDevice, 0x8007007Fu, Path::kGdiCopy},
      {"window refused by CreateForWindow: E_ACCESSDENIED", Step::kItem, 0x80070005u, Path::kGdiCopy},
      {"pool creation failed: E_FAIL", Step::kFramePool, 0x80004005u, Path::kGdiCopy},
      {"set-up did not answer in time: ERROR_TIMEOUT", Step::kSession, 0x800705B4u, Path::kGdiCopy},
      {"no IGraphicsCaptureSession3 (Windows before build 20348)", Step::kBorder, 0x80004002u,
       Path::kRetryWithDefaultBorder},
      {"border change refused: E_ACCESSDENIED", Step::kBorder, 0x80070005u, Path::kRetryWithDefaultBorder},
      {"everything set up: S_OK", Step::kSession, 0x00000000u, Path::kGraphicsCapture},
      {"a success code other than S_OK: S_FALSE", Step::kSession, 0x00000001u, Path::kGraphicsCapture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_window_capture_path(c.step, c.hresult), c.want);
  }
}

TEST(WindowCapturePath, OnlyAnAllowedOrUnaskedBorderConsentLeavesTheBorderOff) {
  using Consent = BorderConsent;
  using Path = WindowCapturePath;
  struct Case {
    const char* what;
    int32_t status;
    Consent want;
    Path path;
  };
  // Access statuses 0 to 4 map as their names say. The out-of-range 5 and -1 both become
  // kUnanswered, never kAllowed, so an unknown status keeps the default border.
  const Case cases[] = {
      {"DeniedBySystem", 0, Consent::kRefused, Path::kRetryWithDefaultBorder},
      {"NotDeclaredByApp", 1, Consent::kRefused, Path::kRetryWithDefaultBorder},
      {"DeniedByUser", 2, Consent::kRefused, Path::kRetryWithDefaultBorder},
      {"UserPromptRequired", 3, Consent::kUnanswered, Path::kRetryWithDefaultBorder},
      {"Allowed", 4, Consent::kAllowed, Path::kGraphicsCapture},
      {"a value a later Windows adds", 5, Consent::kUnanswered, Path::kRetryWithDefaultBorder},
      {"a negative value", -1, Consent::kUnanswered, Path::kRetryWithDefaultBorder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Consent consent = border_consent_from_access_status(c.status);
    EXPECT_EQ(consent, c.want);
    // The border step's answer decides the path exactly like a refused IsBorderRequired.
    EXPECT_EQ(choose_window_capture_path(GraphicsCaptureStep::kBorder, border_step_hresult(consent)), c.path);
  }
  // No consent to ask for (older Windows, Wine): the set-up goes on as it always did.
  EXPECT_EQ(choose_window_capture_path(GraphicsCaptureStep::kBorder, border_step_hresult(Consent::kNotAsked)),
            Path::kGraphicsCapture);
}

}  // namespace
}  // namespace lumo::platform
