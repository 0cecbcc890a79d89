#include "core/sequence_check.h"

#include <cstdio>
#include <cstdlib>

namespace lumo {

void sequence_check_failed(const char* what) {
  // The console may be what is misused, so straight to the process's own stream.
  std::fprintf(stderr, "\nerro interno: %s chamado fora da thread que o usa\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lumo
