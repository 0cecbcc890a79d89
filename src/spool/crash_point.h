#pragma once
// A test hook for crash-consistency checks of the queue. Once armed with a number N > 0, the
// N-th call of crash_point() in this process ends it at once with status kCrashExitStatus (no
// destructors, no flushing of files: what a kill -9 would leave). Never armed, or armed with
// 0, the hook does nothing. The entry arms it from LUMO_TEST_CRASH_AFTER; this module reads
// no environment.
//
// Steps are marked right after each answer of the service and after each change the queue
// makes on disk (writes, renames, deletions), so a test can stop the engine between any two
// of them. Compiled into every build; inert unless armed.

#include <cstdint>

namespace lumo {

inline constexpr int kCrashExitStatus = 86;

// Called by the entry before any thread that may reach a crash point is started.
void arm_crash_point(uint64_t crash_after_steps);

// Any thread.
void crash_point();

}  // namespace lumo
