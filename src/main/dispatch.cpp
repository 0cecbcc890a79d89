#include "main/dispatch.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "main/command_help.h"
#include "main/commands.h"

namespace lumo {

std::optional<CommandFn> find_command(std::string_view word) {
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

int run_engine(const ArgList& args, Cancellation& cancel, const EngineServices& services) {
  const auto word = args.command();
  if (word == "--version") {
    services.console.out(version_text());
    return 0;
  }
  const auto fn = word ? find_command(*word) : std::nullopt;
  if (fn && asks_for_help(args)) {
    services.console.out(*command_help(*word));
    return 0;
  }
  if (!fn) {
    services.console.err(fmt::format("{}\n", kUsage));
    return 0;
  }
  const CommandContext ctx{args, cancel, services};
  Status result = (*fn)(ctx);
  if (result.ok()) return 0;
  services.console.err(result.error().report());
  return 1;
}

}  // namespace lumo
