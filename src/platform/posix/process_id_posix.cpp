/*
 * Returns this process's id from getpid, converted to an unsigned 32-bit value.
 */
#include <unistd.h>

#include "platform/process_table.h"

namespace lumo::platform {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace lumo::platform
