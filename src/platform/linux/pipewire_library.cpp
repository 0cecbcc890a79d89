/*
 * Holds the PipeWire function table and fills it once from libpipewire. The marker define keeps
 * the header's redirecting macros out of this file, where they would rewrite the table's field
 * names.
 */
#define LUMO_PIPEWIRE_LIBRARY_DEFINITION
#include "platform/linux/pipewire_library.h"

#include "platform/shared_library.h"

namespace lumo::platform::native_linux {

PipeWireApi g_pipewire_api;

Status load_pipewire() {
  // A function-local static is initialized once, even when the first calls come at the same time,
  // so a failed load is returned again and never retried.
  static const Status loaded = []() -> Status {
    constexpr const char* pipewire_name = "libpipewire-0.3.so.0";
    LUMO_TRY(void* pipewire, open_shared_library(pipewire_name));
#define LUMO_RESOLVE(lib, name)                                                                     \
  {                                                                                                 \
    LUMO_TRY(void* address, find_symbol(lib, lib##_name, #name));                                  \
    g_pipewire_api.name = reinterpret_cast<decltype(g_pipewire_api.name)>(address);                       \
  }
    LUMO_PIPEWIRE_FUNCTIONS(LUMO_RESOLVE)
#undef LUMO_RESOLVE
    return ok_status();
  }();
  return loaded;
}

}  // namespace lumo::platform::native_linux
