/*
 * Makes a version-4 UUID from 16 random bytes and returns any failure of the random source as its
 * error.
 */
#include "platform/random.h"

#include "core/uuid.h"

namespace lumo::platform {

Result<std::string> new_uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  LUMO_TRY_STATUS(fill_random(bytes.data(), bytes.size()));
  return uuid_v4_from_bytes(bytes);
}

}  // namespace lumo::platform
