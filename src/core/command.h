#pragma once
// What every engine command receives: its argument list (element 0 is the command word)
// and the process-wide cancellation flag.

#include "core/args.h"
#include "core/cancellation.h"
#include "core/error.h"

namespace lumo {

struct CommandContext {
  const ArgList& args;
  Cancellation& cancel;
};

// A command either succeeds (exit status 0) or returns the error the entry prints.
using CommandFn = Status (*)(const CommandContext&);

}  // namespace lumo
