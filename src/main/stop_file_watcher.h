#pragma once
// The stop-file watcher: the tray asks a running engine to stop by creating a file. The
// watcher checks the path at once, then every 500 ms; when it exists (a folder counts; an
// unreachable path does not) it requests cancellation exactly as Ctrl+C does and ends. The
// file is never touched.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/worker.h"

namespace lumo {

inline constexpr std::chrono::milliseconds kStopFilePoll{500};

// True when the path's metadata can be read.
bool stop_file_present(const std::filesystem::path& path);

// The watcher's loop, run on the calling thread. `sleep` waits one poll interval and
// returns false to give up (tests use it to bound the loop; production always returns true).
void watch_stop_file(const std::filesystem::path& path, Cancellation& cancel,
                     const std::function<bool(std::chrono::milliseconds)>& sleep);

// Starts the watcher as a worker; an error when the thread cannot be made. `cancel` must live
// as long as the process (the entry's one instance does): a watcher whose stop is not honoured
// in time is left behind. A stop request ends it within one poll.
Result<std::unique_ptr<Worker<Unit>>> start_stop_file_watcher(std::filesystem::path path, Cancellation& cancel);

}  // namespace lumo
