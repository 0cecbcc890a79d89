#pragma once
// Audio session listing facility: the audio sessions of every active endpoint of one data
// flow (Windows: MMDevice enumerator, EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE), then
// per device IAudioSessionManager2 -> IAudioSessionEnumerator -> IAudioSessionControl2).
//
// Not only the default device: a call on a headset and music on the speakers both show.
// The backend joins and leaves the COM apartment inside the call. Any thread may call.

#include <cstdint>
#include <vector>

#include "core/error.h"

namespace lumo::platform {

enum class AudioFlow {
  kRender = 1,   // playback endpoints (eRender)
  kCapture = 2,  // recording endpoints (eCapture)
};

// AudioSessionState, shifted so zero stays "not a state".
enum class AudioSessionState {
  kInactive = 1,  // AudioSessionStateInactive (0)
  kActive = 2,    // AudioSessionStateActive (1)
  kExpired = 3,   // AudioSessionStateExpired (2) and any value the system adds later
};

struct AudioSessionEntry {
  uint32_t pid = 0;  // never 0: sessions without a process (system sounds) are left out
  AudioSessionState state = AudioSessionState::kExpired;

  bool operator==(const AudioSessionEntry&) const = default;
};

class AudioSessionSource {
 public:
  virtual ~AudioSessionSource() = default;
  // Sessions of all active endpoints of `flow`, device by device, unsorted and possibly
  // repeating a process (one session per device it uses). A device that refuses the session
  // manager is skipped, and so is a session that cannot tell its process; a failing session
  // enumerator (or no enumerator at all) is an error.
  virtual Result<std::vector<AudioSessionEntry>> list_sessions(AudioFlow flow) = 0;
};

}  // namespace lumo::platform
