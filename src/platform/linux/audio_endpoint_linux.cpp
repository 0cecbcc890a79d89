// Placeholder until the libpulse endpoints land.
#include "platform/linux/native_parts.h"

namespace lumo::platform::native_linux {
namespace {
class NoThread final : public AudioThread {};
class PulseEndpoints final : public AudioEndpoints {
 public:
  bool supports_process_loopback() const override { return true; }
  Result<std::unique_ptr<AudioThread>> enter_thread() override { return std::unique_ptr<AudioThread>(new NoThread); }
  Result<std::unique_ptr<AudioCaptureStream>> open(AudioSourceKind, uint32_t, AudioStreamFormat) override {
    return make_error("servidor de som: ainda não implementado");
  }
};
}  // namespace
std::unique_ptr<AudioEndpoints> make_pulse_audio_endpoints() { return std::make_unique<PulseEndpoints>(); }
}  // namespace lumo::platform::native_linux
