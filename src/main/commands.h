#pragma once
// The engine's commands, one function each; dispatch.cpp maps command words to them.

#include "main/command.h"

namespace lumo {

Status command_login(const CommandContext& ctx);
Status command_logout(const CommandContext& ctx);
Status command_status(const CommandContext& ctx);
Status command_flush(const CommandContext& ctx);
Status command_list(const CommandContext& ctx);
Status command_record(const CommandContext& ctx);
Status command_detect(const CommandContext& ctx);
Status command_frames(const CommandContext& ctx);


}  // namespace lumo
