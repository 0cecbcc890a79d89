#pragma once
// The desktop facilities detection reads. The engine passes the compiled backend's (chosen
// in main); tests pass fakes. Every detection call takes fresh readings through these and keeps nothing.

#include <cstdint>

#include "platform/audio_sessions.h"
#include "platform/browser_sessions.h"
#include "platform/consent_store.h"
#include "platform/process_table.h"
#include "platform/window_list.h"

namespace lumo {

struct Desktop {
  platform::ProcessTableSource& processes;
  platform::WindowSource& windows;
  platform::ConsentStore& consent;
  platform::AudioSessionSource& sessions;
  // Asked only for a browser using the microphone whose window shows no meeting site.
  platform::BrowserSessionSource& browser_sessions;
  uint32_t self_pid;  // the engine itself, which holds the microphone while it records
};

}  // namespace lumo
