#pragma once
// The engine's services: every platform object the commands use, chosen once when the
// process starts and handed on by reference. Modules never pick a backend themselves; a
// command gives each module just the pieces it uses.
//
// Lifetime: the entry builds one bundle and never destroys it, because threads left behind
// at exit may still use what it references.

#include <memory>

#include "api/api_client.h"
#include "cloud/config.h"
#include "core/console.h"
#include "detect/desktop.h"
#include "platform/audio_endpoint.h"
#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/video_encoder.h"
#include "platform/window_capture.h"

namespace lumo {

struct EngineServices {
  platform::Clock& clock;    // monotonic ticks, wall clock, every sleep
  Console& console;          // results on `out`; progress, warnings and errors on `err`
  Desktop desktop;           // processes, windows, microphone consent, audio sessions, browser tabs
  platform::WindowCaptureSource& window_capture;
  platform::VideoEncoderFactory video_encoder;
  platform::AudioEndpoints& audio_endpoints;
  platform::DataProtection& data_protection;  // the device token, sealed for this user
  ApiClientFactory make_client;               // the service client (libcurl)
  std::function<Result<std::string>()> os_version;  // the system's build, for the login
  CloudSettings cloud;                              // config folder, LUMO_URL, COMPUTERNAME
};

// The backend this process runs on: the simulated desktop when LUMO_SIM_DESKTOP is set and this
// build holds it, otherwise the computer's own desktop. The only place lumo-cap chooses.
platform::BackendKind chosen_backend_kind();

// The pieces of `backend` (which must outlive them), the libcurl client, and `console` for
// the texts.
EngineServices engine_services(Console& console, platform::Backend& backend);

// A client for this computer's stored credential; null when it is not logged in.
std::shared_ptr<ApiClient> authenticated_client(const EngineServices& services);

}  // namespace lumo
