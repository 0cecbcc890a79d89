/*
 * Reads this process's CPU time from getrusage and the number of processors it may use from its
 * scheduler affinity mask.
 */
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "platform/process_times.h"

namespace lumo::platform {

namespace {
// One microsecond is ten 100 ns ticks, so 1 s 500,000 µs gives 15,000,000.
uint64_t to_100ns(const timeval& t) { return uint64_t(t.tv_sec) * 10'000'000 + uint64_t(t.tv_usec) * 10; }
}  // namespace

Result<ProcessCpuTime> process_cpu_time() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return make_error("getrusage: {}", std::strerror(errno));
  return ProcessCpuTime{to_100ns(u.ru_stime), to_100ns(u.ru_utime)};
}

uint32_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed affinity read, like an empty set, counts as one processor.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? uint32_t(n) : 1;
}

}  // namespace lumo::platform
