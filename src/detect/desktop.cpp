#include "detect/desktop.h"

namespace lumo {

Desktop system_desktop() {
  return Desktop{platform::system_process_table(), platform::system_windows(), platform::system_consent_store(),
                 platform::system_audio_sessions(), platform::current_process_id()};
}

}  // namespace lumo
