/*
 * Counts crash_point() calls in a process-wide atomic and exits on the N-th call, with N parsed
 * once from the environment.
 */
#include "queue/crash_point.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/numbers.h"
#include "platform/environment.h"

namespace lumo {

namespace {
uint64_t crash_step() {
  static const uint64_t step = [] {
    const auto text = platform::env_var("LUMO_TEST_CRASH_AFTER");
    if (!text) return uint64_t{0};
    const auto n = parse_u64(*text);
    return n ? *n : uint64_t{0};
  }();
  return step;
}
}  // namespace

void crash_point() {
  static std::atomic<uint64_t> steps{0};
  const uint64_t at = crash_step();
  if (at == 0) return;
  // fetch_add returns the prior count, so with at = 3 the third call exits.
  if (steps.fetch_add(1) + 1 == at) std::_Exit(kCrashExitStatus);
}

}  // namespace lumo
