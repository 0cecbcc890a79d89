// The table filled from the libcurl linked into the executable (the Windows build's static one).
#define LUMO_CURL_LIBRARY_DEFINITION
#include "cloud/curl_library.h"

namespace lumo {

CurlApi g_curl_api;

Status load_curl() {
  static const Status loaded = [] {
#define LUMO_ASSIGN(name) g_curl_api.name = &::name;
    LUMO_CURL_FUNCTIONS(LUMO_ASSIGN)
#undef LUMO_ASSIGN
    return ok_status();
  }();
  return loaded;
}

}  // namespace lumo
