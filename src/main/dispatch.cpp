/*
 * Maps a command word to its function and runs it. run_engine answers --version, per-command
 * --help and the usage text before any command runs. It warns about options the command does not
 * look up, then turns the command's Status into exit status 0 or 1. The option check uses its own
 * table of each command's valued options and flags, which has to list what the option readers look
 * up.
 */
#include "main/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>
#include <utility>

#include "main/command_help.h"
#include "main/commands.h"

namespace lumo {

std::optional<CommandFn> find_command(std::string_view word) {
  // Exact, case-sensitive match: "Record" is not found.
  static constexpr std::array<std::pair<std::string_view, CommandFn>, 8> kCommands{{
      {"login", command_login},
      {"logout", command_logout},
      {"status", command_status},
      {"flush", command_flush},
      {"list", command_list},
      {"record", command_record},
      {"detect", command_detect},
      {"frames", command_frames},
  }};
  for (const auto& [name, fn] : kCommands)
    if (name == word) return fn;
  return std::nullopt;
}

namespace {

// The options each command looks up: valued ones take the next element as their value.
struct KnownOptions {
  std::string_view command;
  std::vector<std::string_view> valued;
  std::vector<std::string_view> flags;
};

// Only record and frames have entries; for any other command every dash-led argument after the
// word is reported.
const std::vector<KnownOptions>& known_options() {
  static const std::vector<KnownOptions> known{
      {"record",
       {"--rate", "--secs", "--fps", "--window", "--codec", "--pid", "--process", "--out", "--out-root"},
       {"--no-mic", "--no-frames", "--no-video", "--auto", "--offline", "--keep-local", "--system"}},
      {"frames", {"--fps", "--novel", "--secs", "--window", "--process", "--out", "--video"}, {}},
  };
  return known;
}

}  // namespace

std::vector<std::string> unknown_options(const ArgList& args) {
  std::vector<std::string> unknown;
  const auto& e = args.elements();
  // An empty list has no command and so nothing to check.
  if (e.empty()) return unknown;
  const KnownOptions* known = nullptr;
  for (const auto& k : known_options())
    if (k.command == e[0]) known = &k;
  const auto has = [](const std::vector<std::string_view>& names, std::string_view a) {
    return std::find(names.begin(), names.end(), a) != names.end();
  };
  for (size_t i = 1; i < e.size(); ++i) {
    const std::string& a = e[i];
    if (known && has(known->valued, a)) {
      // The next element is skipped as the value: in "record --window -x" the "-x" is the title
      // and draws no warning.
      ++i;  // its value, whatever it is
      continue;
    }
    // Bare words, a lone "-" and the command's own flags pass silently.
    if ((known && has(known->flags, a)) || a.size() < 2 || a[0] != '-') continue;
    // Each unknown option is reported once: "--sec 5 --sec 5" yields one warning.
    if (std::find(unknown.begin(), unknown.end(), a) == unknown.end()) unknown.push_back(a);
  }
  return unknown;
}

int run_engine(const ArgList& args, Cancellation& cancel, const EngineServices& services) {
  const auto word = args.command();
  // Matches only when "--version" is element 0; "record --version" instead warns about an unknown
  // option.
  if (word == "--version") {
    services.console.out(version_text());
    return 0;
  }
  const auto fn = word ? find_command(*word) : std::nullopt;
  // Help is given only for known commands; "bogus --help" gets the usage text.
  if (fn && asks_for_help(args)) {
    services.console.out(*command_help(*word));
    return 0;
  }
  if (!fn) {
    // A missing or unknown command still exits with 0.
    services.console.err(fmt::format("{}\n", kUsage));
    return 0;
  }
  // Options are looked up, so one the command does not know would be ignored without a word:
  // a typo such as --sec would record with no time limit.
  for (const auto& option : unknown_options(args))
    services.console.err(fmt::format("aviso: opção desconhecida ignorada: {}\n", option));
  const CommandContext ctx{args, cancel, services};
  // Unknown options stay in the arguments; the command never looks them up.
  Status result = (*fn)(ctx);
  if (result.ok()) return 0;
  services.console.err(result.error().report());
  return 1;
}

}  // namespace lumo
