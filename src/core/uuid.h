#pragma once
// Version-4 UUIDs. The random bytes come from the OS random source (platform/random.h);
// this part only shapes them.

#include <array>
#include <cstdint>
#include <string>

namespace lumo {

// Sets the version (4) and variant (10xx) bits and writes the canonical lower-case
// 8-4-4-4-12 form.
std::string uuid_v4_from_bytes(std::array<uint8_t, 16> bytes);

}  // namespace lumo
