/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/random.h"

namespace lumo::platform {

Status fill_random(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      // A signal interrupted the call: try again for the rest.
      if (errno == EINTR) continue;
      return make_error("getrandom: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
  return ok_status();
}

}  // namespace lumo::platform
