#pragma once
// Command dispatch and the engine's exit status.

#include <optional>
#include <string_view>

#include "main/command.h"

namespace lumo {

inline constexpr std::string_view kUsage =
    "uso: lumo-cap login | logout | status | flush | list | record (--process EXE | --pid N | --system | "
    "--auto) [--no-mic] [--no-frames] [--window TÍTULO] [--fps N] [--secs S] [--out PASTA] [--offline] "
    "[--keep-local] [--codec opus|wav] | detect | frames (--window TÍTULO | --process EXE) [--fps N] [--secs S]";

// The command for an exact, case-sensitive command word; nullopt for anything else.
std::optional<CommandFn> find_command(std::string_view word);

// Runs element 0's command. "--version" and a command with "--help" print their text on
// `out` and return 0 (main/command_help.h). Unknown or missing command: prints the usage text on the
// console's `err` and returns 0. A failed command: prints its report ("Error: ..." with
// causes) there and returns 1.
int run_engine(const ArgList& args, Cancellation& cancel, const EngineServices& services);

}  // namespace lumo
