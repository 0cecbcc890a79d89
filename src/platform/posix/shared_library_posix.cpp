/*
 * Wraps dlopen and dlsym so that failures become errors naming the library or the missing symbol.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace lumo::platform {

Result<void*> open_shared_library(const char* soname) {
  // Clears any earlier loader error, so the dlerror after a failure reports only this call.
  dlerror();
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return make_error("{}", why != nullptr ? why : soname);
  }
  return handle;
}

Result<void*> find_symbol(void* library, const char* soname, const char* name) {
  dlerror();
  void* address = dlsym(library, name);
  if (address == nullptr) return make_error("{} não exporta {}", soname, name);
  return address;
}

}  // namespace lumo::platform
