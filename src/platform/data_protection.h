#pragma once
// Data protection facility: seals small secrets (the device token) so that only the current
// user of this computer can open them again. On Windows this is DPAPI in current-user scope
// (CryptProtectData / CryptUnprotectData with CRYPTPROTECT_UI_FORBIDDEN, no entropy, no
// prompt); elsewhere it is authenticated encryption under a random per-user key kept in a
// file only that user can read. A blob sealed for another user, another computer or under
// another key, or damaged in any byte, fails to open.
//
// Thread-safety: every method may be called from any thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumo::platform {

using Bytes = std::vector<uint8_t>;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // `description` is stored in the blob where the backend supports it (DPAPI) and is not
  // secret. Failure carries the system's error text.
  virtual Result<Bytes> protect(std::span<const uint8_t> clear, std::string_view description) = 0;
  // Failure: the blob was not made for this user/key, or it was altered.
  virtual Result<Bytes> unprotect(std::span<const uint8_t> blob) = 0;
};

}  // namespace lumo::platform
