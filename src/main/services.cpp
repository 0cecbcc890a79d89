#include "main/services.h"

#include "cloud/config.h"
#include "cloud/curl_api_client.h"
#include "platform/audio_sessions.h"
#include "platform/consent_store.h"
#include "platform/process_table.h"
#include "platform/window_list.h"

namespace lumo {

EngineServices system_services(Console& console) {
  return EngineServices{
      platform::real_clock(),
      console,
      Desktop{platform::system_process_table(), platform::system_windows(), platform::system_consent_store(),
              platform::system_audio_sessions(), platform::current_process_id()},
      platform::system_window_capture(),
      platform::create_video_encoder,
      platform::system_audio_endpoints(),
      platform::user_data_protection(),
      [](std::string base_url, std::optional<std::string> token) {
        return make_api_client(std::move(base_url), std::move(token));
      },
  };
}

std::shared_ptr<ApiClient> authenticated_client(const EngineServices& services) {
  return authenticated_client(services.data_protection, services.make_client);
}

}  // namespace lumo
