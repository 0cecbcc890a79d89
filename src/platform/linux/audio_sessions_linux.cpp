// Placeholder until the libpulse session listing lands.
#include "platform/linux/native_parts.h"

namespace lumo::platform::native_linux {
namespace {
class PulseSessions final : public AudioSessionSource {
 public:
  Result<std::vector<AudioSessionEntry>> list_sessions(AudioFlow) override {
    return make_error("servidor de som: ainda não implementado");
  }
};
}  // namespace
std::unique_ptr<AudioSessionSource> make_pulse_audio_sessions() { return std::make_unique<PulseSessions>(); }
}  // namespace lumo::platform::native_linux
