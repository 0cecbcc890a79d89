#pragma once
// This process's own processor accounting (getrusage / GetProcessTimes) and the number of
// logical processors it may run on. Any thread may call.

#include <cstdint>

#include "core/error.h"

namespace lumo::platform {

struct ProcessCpuTime {
  uint64_t kernel_100ns = 0;
  uint64_t user_100ns = 0;
};

// Kernel and user time of every thread of the process so far.
Result<ProcessCpuTime> process_cpu_time();

// Logical processors available to the process (its affinity), or 1 when that cannot be read.
uint32_t available_processors();

}  // namespace lumo::platform
