#pragma once
// `lumo-cap <command> --help` and `lumo-cap --version`: what a command does and its options,
// in the user's language. The usage line printed for a missing or unknown command stays as it
// is (main/dispatch.h).

#include <optional>
#include <string>
#include <string_view>

#include "core/args.h"

namespace lumo {

// The help text of a command word (ends with "\n"); nullopt for an unknown word.
std::optional<std::string> command_help(std::string_view command);

// Whether the arguments ask for the command's help: "--help" or "-h" after the command word.
bool asks_for_help(const ArgList& args);

// "lumo-cap <version>\n".
std::string version_text();

}  // namespace lumo
