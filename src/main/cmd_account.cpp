/*
 * Runs the login, logout and status commands by packing the engine's account-related services into
 * an AccountServices. Login also gets the cancellation check, and status also gets the queue
 * folder.
 */
#include "cloud/account.h"
#include "main/commands.h"
#include "main/status.h"
#include "platform/data_folders.h"

namespace lumo {

namespace {

AccountServices account_services(const EngineServices& s) {
  return AccountServices{s.data_protection, s.clock, s.make_client, s.os_version, s.console, s.cloud};
}

}  // namespace

Status command_login(const CommandContext& ctx) { return login(account_services(ctx.services), ctx.cancel.check()); }

Status command_logout(const CommandContext& ctx) { return logout(account_services(ctx.services)); }

Status command_status(const CommandContext& ctx) { return show_status(account_services(ctx.services), queue_dir()); }

}  // namespace lumo
