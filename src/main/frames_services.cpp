/*
 * Builds FrameLoopServices from pointers into the engine's services, which must outlive the frame
 * loop. Debug is on when LUMO_DEBUG exists, even if empty.
 */
#include "main/frames_services.h"

#include "platform/environment.h"

namespace lumo {

FrameLoopServices frame_loop_services(const EngineServices& services) {
  FrameLoopServices sv;
  sv.capture = &services.window_capture;
  sv.windows = &services.desktop.windows;
  sv.clock = &services.clock;
  sv.encoder = services.video_encoder;
  sv.console = &services.console;
  sv.debug = platform::env_var("LUMO_DEBUG").has_value();
  return sv;
}

}  // namespace lumo
