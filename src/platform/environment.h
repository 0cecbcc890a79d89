#pragma once
// Environment facility: variables as UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace lumo::platform {

// nullopt when the variable is not set; an empty value is returned as "".
std::optional<std::string> env_var(std::string_view name);

}  // namespace lumo::platform
