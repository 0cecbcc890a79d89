#pragma once
// Which way the Windows backend captures a window, decided from how far setting up Windows
// Graphics Capture got. Plain data, so the decision is tested on every target.

#include <cstdint>

namespace lumo::platform {

// The step of the Windows Graphics Capture set-up that answered `hresult`.
enum class GraphicsCaptureStep {
  kActivation = 1,  // RoInitialize, the WinRT class factories
  kDevice,          // the Direct3D 11 device and its WinRT wrapper
  kItem,            // the capture item for the window (CreateForWindow)
  kFramePool,       // the free-threaded frame pool
  kSession,         // the session, its settings, its events and StartCapture
  kBorder,          // asking for no capture border (IsBorderRequired = false)
};

enum class WindowCapturePath {
  kGraphicsCapture = 1,     // every step succeeded: frames come from Windows Graphics Capture
  kRetryWithDefaultBorder,  // only the border could not be removed: fail this attempt, so the
                            // caller tries again with the system's default border
  kGdiCopy,                 // Windows Graphics Capture is unusable here: copy the window with GDI
};

// `hresult` is the answer of `step` (a success code when the set-up went through). A missing
// WinRT class (REGDB_E_CLASSNOTREG, 0x80040154: Windows before 1803, Wine) and every other
// failure of the set-up choose the GDI copy, except a refused border, which is the caller's
// second attempt to make.
WindowCapturePath choose_window_capture_path(GraphicsCaptureStep step, uint32_t hresult);

// The user's consent to a capture without the border (Windows 11 asks once; refused, the
// system ignores IsBorderRequired = false and keeps drawing the border).
enum class BorderConsent {
  kAllowed = 1,
  kRefused,     // by the user, by policy, or not declared for this program
  kUnanswered,  // no answer in the time a capture start may take
  kNotAsked,    // the system has no consent to ask for (before build 20348, Wine)
};

// The consent for an AppCapabilityAccessStatus as Windows answers it: 4 (Allowed) allows;
// 0, 1 and 2 (DeniedBySystem, NotDeclaredByApp, DeniedByUser) refuse; 3 (UserPromptRequired),
// and any value a later Windows adds, leave it unanswered.
BorderConsent border_consent_from_access_status(int32_t status);

// The set-up's answer for the border step when the consent is `consent`: S_OK to go on and
// ask for no border, else the failure that makes the caller start again with the default
// border (E_ACCESSDENIED for a refusal, ERROR_TIMEOUT as an HRESULT when unanswered).
uint32_t border_step_hresult(BorderConsent consent);

}  // namespace lumo::platform
