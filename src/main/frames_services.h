#pragma once
// The frame loop's facilities, taken from the engine's services.

#include "frames/frame_loop.h"
#include "main/services.h"

namespace lumo {

// `debug` comes from LUMO_DEBUG.
FrameLoopServices frame_loop_services(const EngineServices& services);

}  // namespace lumo
