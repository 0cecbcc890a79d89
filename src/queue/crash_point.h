#pragma once
// A test hook for crash-consistency checks of the queue. When the environment variable
// LUMO_TEST_CRASH_AFTER holds a number N > 0, the N-th call of crash_point() in this process
// ends it at once with status kCrashExitStatus (no destructors, no flushing of files: what a
// kill -9 would leave). Unset, empty or not a number, the hook does nothing but count.
//
// Steps are marked right after each answer of the service and after each change the queue
// makes on disk (writes, renames, deletions), so a test can stop the engine between any two
// of them. Compiled into every build; inert unless the variable is set.

namespace lumo {

inline constexpr int kCrashExitStatus = 86;

void crash_point();

}  // namespace lumo
