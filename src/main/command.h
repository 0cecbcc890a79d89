#pragma once
// What every engine command receives: its argument list (element 0 is the command word), the
// process-wide cancellation flag and the engine's services, from which it hands each module
// just the pieces that module uses.

#include "core/args.h"
#include "core/cancellation.h"
#include "core/error.h"
#include "main/services.h"

namespace lumo {

struct CommandContext {
  const ArgList& args;
  Cancellation& cancel;
  const EngineServices& services;
};

// A command either succeeds (exit status 0) or returns the error the entry prints.
using CommandFn = Status (*)(const CommandContext&);

}  // namespace lumo
