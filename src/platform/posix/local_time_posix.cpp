/*
 * Reads the current local calendar time through the reentrant localtime_r.
 */
#include <time.h>

#include "platform/local_time.h"

namespace lumo::platform {

LocalTime local_time_now() {
  const time_t now = time(nullptr);
  struct tm t {};
  if (localtime_r(&now, &t) == nullptr) return LocalTime{};
  // tm counts years from 1900 and months from 0.
  return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

}  // namespace lumo::platform
