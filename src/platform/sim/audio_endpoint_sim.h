#pragma once
// The simulated desktop's audio endpoints with a chosen limit for process-tree activation,
// so tests can see the time-out without waiting the full 10 s.

#include <chrono>
#include <memory>

#include "platform/audio_endpoint.h"

namespace lumo::platform::sim {

std::unique_ptr<AudioEndpoints> make_sim_audio_endpoints(std::chrono::milliseconds activation_limit);

}  // namespace lumo::platform::sim
