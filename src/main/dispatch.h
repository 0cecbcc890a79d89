#pragma once
// Command dispatch and the engine's exit status.

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "main/command.h"

namespace lumo {

inline constexpr std::string_view kUsage =
    "uso: lumo-cap login | logout | status | flush | list | record (--process EXE | --pid N | --system | "
    "--auto) [--no-mic] [--no-frames] [--window TÍTULO] [--fps N] [--secs S] [--out PASTA] [--offline] "
    "[--keep-local] [--codec opus|wav] | detect | frames (--window TÍTULO | --process EXE) [--fps N] [--secs S]";

// The command for an exact, case-sensitive command word; nullopt for anything else.
std::optional<CommandFn> find_command(std::string_view word);

// The elements after the command that look like options (start with '-') and that the
// command does not look up, each once, in order; a known valued option's value is skipped.
std::vector<std::string> unknown_options(const ArgList& args);

// Runs element 0's command. An unknown option is named on `err` ("aviso: opção desconhecida
// ignorada: ...") and otherwise ignored. "--version" and a command with "--help" print their text on
// `out` and return 0 (main/command_help.h). Unknown or missing command: prints the usage text on the
// console's `err` and returns 0. A failed command: prints its report ("Error: ..." with
// causes) there and returns 1.
int run_engine(const ArgList& args, Cancellation& cancel, const EngineServices& services);

}  // namespace lumo
