/*
 * Defines the function table and fills it once from libpulse.so.0. The guard macro is defined
 * before the header is included, so the header's renaming macros stay off here. That keeps
 * `g_pulse_api.name` in `LUMO_RESOLVE` naming the member and not being expanded a second time.
 */
#define LUMO_PULSE_LIBRARY_DEFINITION
#include "platform/linux/pulse_library.h"

#include "platform/shared_library.h"

namespace lumo::platform::native_linux {

PulseApi g_pulse_api;

Status load_pulse() {
  // A function-local static is initialised once even when several threads make the first call
  // together, and every call returns that stored outcome.
  static const Status loaded = []() -> Status {
    constexpr const char* pulse_name = "libpulse.so.0";
    LUMO_TRY(void* pulse, open_shared_library(pulse_name));
// `lib##_name` pastes to `pulse_name`, the local above. `LUMO_TRY` leaves the lambda at the first
// symbol that cannot be found, and that failure becomes the cached outcome.
#define LUMO_RESOLVE(lib, name)                                                                     \
  {                                                                                                 \
    LUMO_TRY(void* address, find_symbol(lib, lib##_name, #name));                                  \
    g_pulse_api.name = reinterpret_cast<decltype(g_pulse_api.name)>(address);                       \
  }
    LUMO_PULSE_FUNCTIONS(LUMO_RESOLVE)
#undef LUMO_RESOLVE
    return ok_status();
  }();
  return loaded;
}

}  // namespace lumo::platform::native_linux
