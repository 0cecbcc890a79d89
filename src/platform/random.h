#pragma once
// The OS random source (getrandom on Linux, BCryptGenRandom on Windows).

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace lumo::platform {

Status fill_random(uint8_t* out, size_t n);

// A fresh version-4 UUID in canonical lower-case form.
Result<std::string> new_uuid_v4();

}  // namespace lumo::platform
