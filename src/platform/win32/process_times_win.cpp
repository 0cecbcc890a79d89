/*
 * Reports this process's CPU time and the number of processors it may run on.
 */
#include <windows.h>

#include <bit>

#include "platform/process_times.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform {

namespace {
// Joins the two 32-bit halves into one count of 100 ns units.
uint64_t to_u64(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
}  // namespace

Result<ProcessCpuTime> process_cpu_time() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    return win32::last_error("GetProcessTimes");
  return ProcessCpuTime{to_u64(kernel), to_u64(user)};
}

uint32_t available_processors() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  // Falls back to 1 when the mask can't be read, so callers never get zero.
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) || process_mask == 0) return 1;
  // For example, mask 0b1011 gives 3.
  return uint32_t(std::popcount(uint64_t(process_mask)));
}

}  // namespace lumo::platform
