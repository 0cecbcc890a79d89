/*
 * Holds the D-Bus function table and fills it once from libdbus. The marker define keeps the
 * header's redirecting macros out of this file, where they would rewrite the table's field names.
 */
#define LUMO_DBUS_LIBRARY_DEFINITION
#include "platform/linux/dbus_library.h"

#include "platform/shared_library.h"

namespace lumo::platform::native_linux {

DbusApi g_dbus_api;

Status load_dbus() {
  static const Status loaded = []() -> Status {
    constexpr const char* dbus_name = "libdbus-1.so.3";
    LUMO_TRY(void* dbus, open_shared_library(dbus_name));
// lib##_name turns dbus into dbus_name, the constant above, and #name gives the symbol's text.
#define LUMO_RESOLVE(lib, name)                                                                     \
  {                                                                                                 \
    LUMO_TRY(void* address, find_symbol(lib, lib##_name, #name));                                  \
    g_dbus_api.name = reinterpret_cast<decltype(g_dbus_api.name)>(address);                       \
  }
    LUMO_DBUS_FUNCTIONS(LUMO_RESOLVE)
#undef LUMO_RESOLVE
    return ok_status();
  }();
  return loaded;
}

}  // namespace lumo::platform::native_linux
