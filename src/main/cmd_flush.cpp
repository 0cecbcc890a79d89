#include "cloud/curl_api_client.h"
#include "cloud/config.h"
#include "main/commands.h"
#include "platform/clock.h"
#include "queue/flush.h"

namespace lumo {

Status command_flush(const CommandContext& ctx) {
  const FlushEnv env{platform::real_clock(), [] { return delete_config(); }, ConsoleOutput::stdio()};
  return flush_queue(queue_dir(), [] { return authenticated_client(); }, ctx.cancel.check(), env);
}

}  // namespace lumo
