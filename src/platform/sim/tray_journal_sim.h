#pragma once
// Stands in for the Windows shell's user interface on Linux: what the tray shows is appended
// to `tray-journal.jsonl` in the simulated desktop, and what the user does (clicks, menu
// choices, message-box answers, and close requests from other processes) is taken from
// `tray-input.jsonl` there, so tests drive the real tray executable. See docs/sim-desktop.md.

#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"

namespace lumo::platform::sim {

// Appends one event (with this process's "pid") as a compact JSON line; nothing happens
// without a simulated desktop. Safe from any thread and any process (one append per line).
void journal(Json event);

// Takes the oldest input line not yet taken (by any process) that has member `kind`; the
// line's whole object. Each line is taken at most once.
std::optional<Json> take_input(const char* kind);

// As take_input, polling every 50 ms for at most `limit`.
std::optional<Json> wait_for_input(const char* kind, std::chrono::milliseconds limit);

// Appends one line to the input file (other processes' messages to the tray window).
void append_input(const Json& line);

}  // namespace lumo::platform::sim
