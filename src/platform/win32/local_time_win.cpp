/*
 * Reads the local wall-clock time to the second, dropping SYSTEMTIME's weekday and milliseconds.
 */
#include <windows.h>

#include "platform/local_time.h"

namespace lumo::platform {

LocalTime local_time_now() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

}  // namespace lumo::platform
