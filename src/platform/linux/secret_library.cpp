/*
 * Fills the function table that the header's macros send calls through, resolving every listed
 * name once per process; defining the macro before the include keeps those names from becoming
 * table reads here, where they must stay the libraries' own declarations.
 */
#define LUMO_SECRET_LIBRARY_DEFINITION
#include "platform/linux/secret_library.h"

#include "platform/shared_library.h"

namespace lumo::platform::native_linux {

SecretApi g_secret_api;

Status load_secret() {
  // A function-local static runs its initialiser once, even with racing callers, and keeps a
  // failure as well, so nothing is retried.
  static const Status loaded = []() -> Status {
    constexpr const char* secret_name = "libsecret-1.so.0";
    LUMO_TRY(void* secret, open_shared_library(secret_name));
// `lib##_name` pastes into `secret_name`, so each entry's first column must match a local handle
// with a `_name` string beside it.
#define LUMO_RESOLVE(lib, name)                                                                     \
  {                                                                                                 \
    LUMO_TRY(void* address, find_symbol(lib, lib##_name, #name));                                  \
    g_secret_api.name = reinterpret_cast<decltype(g_secret_api.name)>(address);                     \
  }
    LUMO_SECRET_FUNCTIONS(LUMO_RESOLVE)
#undef LUMO_RESOLVE
    return ok_status();
  }();
  return loaded;
}

}  // namespace lumo::platform::native_linux
