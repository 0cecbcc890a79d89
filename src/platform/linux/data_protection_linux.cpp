// Placeholder until the Secret Service seal lands: the key-file seal answers.
#include "platform/linux/native_parts.h"

namespace lumo::platform::native_linux {
std::unique_ptr<DataProtection> make_secret_service_protection(std::unique_ptr<DataProtection> fallback) {
  return fallback;
}
}  // namespace lumo::platform::native_linux
