/*
 * Fills g_x11_api on first use: the static lambda opens the five X libraries and resolves each
 * function in LUMO_X11_FUNCTIONS by name, returning at the first library or symbol that fails. The
 * define comes before the include so that the header's macros do not rename the table's members in
 * this file.
 */
#define LUMO_X11_LIBRARY_DEFINITION
#include "platform/linux/x11_library.h"

#include "platform/shared_library.h"

namespace lumo::platform::native_linux {

X11Api g_x11_api;

Status load_x11() {
  static const Status loaded = []() -> Status {
    constexpr const char* x11_name = "libX11.so.6";
    LUMO_TRY(void* x11, open_shared_library(x11_name));
    constexpr const char* xext_name = "libXext.so.6";
    LUMO_TRY(void* xext, open_shared_library(xext_name));
    constexpr const char* xcomposite_name = "libXcomposite.so.1";
    LUMO_TRY(void* xcomposite, open_shared_library(xcomposite_name));
    constexpr const char* xdamage_name = "libXdamage.so.1";
    LUMO_TRY(void* xdamage, open_shared_library(xdamage_name));
    constexpr const char* xres_name = "libXRes.so.1";
    LUMO_TRY(void* xres, open_shared_library(xres_name));
// lib##_name picks the constant for the listed library, e.g. an xext entry is looked up in xext
// and reported with xext_name.
#define LUMO_RESOLVE(lib, name)                                                                     \
  {                                                                                                 \
    LUMO_TRY(void* address, find_symbol(lib, lib##_name, #name));                                  \
    g_x11_api.name = reinterpret_cast<decltype(g_x11_api.name)>(address);                           \
  }
    LUMO_X11_FUNCTIONS(LUMO_RESOLVE)
#undef LUMO_RESOLVE
    return ok_status();
  }();
  return loaded;
}

}  // namespace lumo::platform::native_linux
