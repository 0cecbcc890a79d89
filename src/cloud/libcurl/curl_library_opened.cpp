// The table filled from libcurl opened at run time (Linux).
#define LUMO_CURL_LIBRARY_DEFINITION
#include "cloud/curl_library.h"

#include "platform/shared_library.h"

namespace lumo {

CurlApi g_curl_api;

Status load_curl() {
  static const Status loaded = []() -> Status {
    // The soname of the ABI the headers describe (libcurl 7 and 8 alike).
    constexpr const char* kName = "libcurl.so.4";
    auto library = platform::open_shared_library(kName);
    if (!library.ok()) return make_error("libcurl indisponível: {}", library.error());
#define LUMO_RESOLVE(name)                                                                      \
  {                                                                                             \
    auto address = platform::find_symbol(*library, kName, #name);                               \
    if (!address.ok()) return make_error("libcurl indisponível: {}", address.error());          \
    g_curl_api.name = reinterpret_cast<decltype(g_curl_api.name)>(*address);                    \
  }
    LUMO_CURL_FUNCTIONS(LUMO_RESOLVE)
#undef LUMO_RESOLVE
    return ok_status();
  }();
  return loaded;
}

}  // namespace lumo
