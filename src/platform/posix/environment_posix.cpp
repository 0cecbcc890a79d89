/*
 * Reads one environment variable with getenv and copies it; unset gives nullopt, while a variable
 * set to nothing gives an empty string.
 */
#include <cstdlib>
#include <string>

#include "platform/environment.h"

namespace lumo::platform {

std::optional<std::string> env_var(std::string_view name) {
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace lumo::platform
