#pragma once
// Console facility: arguments as UTF-8, UTF-8 console output, and the console control
// handler that turns Ctrl+C, Ctrl+Break, closing the console (and on POSIX SIGINT and
// SIGTERM) into a cancellation request instead of killing the process.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/cancellation.h"

namespace lumo::platform {

// The process arguments after the program path, as UTF-8.
std::vector<std::string> process_arguments(int argc, char** argv);

// Makes the console take UTF-8 text (a no-op where it always does).
void prepare_console_output();

// Whether standard error is an interactive terminal (a console window), not a file or a pipe.
bool error_stream_is_terminal();

// How many columns the terminal (console window) on standard error shows now; nothing when
// standard error is not one or the system does not say.
std::optional<size_t> error_stream_columns();

// Installs the handler: every control event requests cancellation and is reported as
// handled. Returns false when the system refused; callers ignore that. `cancel` must outlive
// the process's handling of signals (the entry keeps it for the whole run), and its wake
// event must be one a handler may set (make_wake_event()).
bool install_console_control_handler(Cancellation& cancel);

}  // namespace lumo::platform
