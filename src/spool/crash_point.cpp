/*
 * Counts crash_point calls from every thread in one atomic counter and exits on the armed count.
 */
#include "spool/crash_point.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace lumo {

namespace {
std::atomic<uint64_t> g_crash_after{0};
std::atomic<uint64_t> g_steps{0};
}  // namespace

void arm_crash_point(uint64_t crash_after_steps) { g_crash_after.store(crash_after_steps); }

void crash_point() {
  const uint64_t at = g_crash_after.load();
  if (at == 0) return;
  // fetch_add returns the count before this call, so calls are numbered from 1: armed with 3, the
  // third call exits.
  if (g_steps.fetch_add(1) + 1 == at) std::_Exit(kCrashExitStatus);
}

}  // namespace lumo
