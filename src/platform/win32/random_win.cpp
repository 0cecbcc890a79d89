/*
 * Fills a buffer from the system-preferred random generator, turning any failing NTSTATUS into an
 * Error.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

#include "platform/random.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform {

Status fill_random(uint8_t* out, size_t n) {
  while (n > 0) {
    // Chunks of at most 2^30 bytes keep each length within ULONG, so 3 GiB takes three calls.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return win32::ntstatus_error("BCryptGenRandom", status);
    out += chunk;
    n -= chunk;
  }
  return ok_status();
}

}  // namespace lumo::platform
