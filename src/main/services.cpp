/*
 * Chooses the backend kind and binds one backend's facilities into the engine's service bundle,
 * which keeps references into that backend.
 */
#include "main/services.h"

#include "cloud/config.h"
#include "cloud/curl_api_client.h"
#include "platform/data_folders.h"
#include "platform/environment.h"

namespace lumo {

platform::BackendKind chosen_backend_kind() {
  if (platform::env_var("LUMO_SIM_DESKTOP") && platform::backend_compiled(platform::BackendKind::kSimulated)) {
    return platform::BackendKind::kSimulated;
  }
  return platform::native_backend_kind();
}

EngineServices engine_services(Console& console, platform::Backend& backend) {
  // Every facility pointer of the backend is dereferenced here, so each must be set, and the
  // backend must outlive the returned bundle.
  return EngineServices{
      platform::real_clock(),
      console,
      Desktop{*backend.processes, *backend.windows, *backend.consent, *backend.audio_sessions,
              *backend.browser_sessions, platform::current_process_id()},
      *backend.window_capture,
      backend.video_encoder,
      *backend.audio_endpoints,
      *backend.data_protection,
      [](std::string base_url, std::optional<std::string> token) {
        return make_api_client(std::move(base_url), std::move(token));
      },
      backend.os_version,
      CloudSettings{config_dir(), platform::env_var("LUMO_URL"), platform::env_var("COMPUTERNAME")},
  };
}

// Delegates to the cloud overload with the bundle's settings, sealing store and client factory.
std::shared_ptr<ApiClient> authenticated_client(const EngineServices& services) {
  return authenticated_client(services.cloud, services.data_protection, services.make_client);
}

}  // namespace lumo
