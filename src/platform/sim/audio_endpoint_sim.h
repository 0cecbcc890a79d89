#pragma once
// The simulated desktop's audio endpoints on a chosen clock (the sources play, and the streams
// wait, in its time) with a chosen limit for process-tree activation, so tests can run a
// recording in virtual time and see the time-out without waiting the full 10 s. The clock
// must outlive the endpoints and every stream they open.

#include <chrono>
#include <memory>

#include "platform/audio_endpoint.h"
#include "platform/clock.h"

namespace lumo::platform::sim {

std::unique_ptr<AudioEndpoints> make_sim_audio_endpoints(std::chrono::milliseconds activation_limit, Clock& clock);

}  // namespace lumo::platform::sim
