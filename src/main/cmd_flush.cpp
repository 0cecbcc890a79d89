#include "cloud/config.h"
#include "platform/console.h"
#include "main/commands.h"
#include "queue/flush.h"

namespace lumo {

Status command_flush(const CommandContext& ctx) {
  const EngineServices& s = ctx.services;
  const FlushEnv env{s.clock, [] { return delete_config(); }, s.console, platform::error_stream_is_terminal(),
                     &ctx.cancel};
  return flush_queue(queue_dir(), [&s] { return authenticated_client(s); }, ctx.cancel.check(), env);
}

}  // namespace lumo
