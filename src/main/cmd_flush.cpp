/*
 * Sends the queued meetings through flush_queue. It passes the queue folder, a factory for an
 * authenticated client, and FlushServices holding the clock, config deletion, console, whether
 * stderr is a terminal, the cancellation and the login identity.
 */
#include "cloud/account.h"
#include "cloud/config.h"
#include "main/commands.h"
#include "platform/console.h"
#include "platform/data_folders.h"
#include "queue/flush.h"

namespace lumo {

Status command_flush(const CommandContext& ctx) {
  const EngineServices& s = ctx.services;
  // The lambdas capture the services by reference, which stay valid because flush_queue runs
  // within this call.
  const FlushServices env{s.clock,
                          [&s] { return delete_config(s.cloud.config_dir); },
                          s.console,
                          platform::error_stream_is_terminal(),
                          &ctx.cancel,
                          [&s] { return login_identity(s.cloud, s.data_protection); }};
  return flush_queue(queue_dir(), [&s] { return authenticated_client(s); }, ctx.cancel.check(), env);
}

}  // namespace lumo
