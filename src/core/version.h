#pragma once
// The product version: one build constant, used in the User-Agent, the records' `tool`
// members and the uninstall registration.

namespace lumo {
inline constexpr const char* kVersion = LUMO_VERSION;
}  // namespace lumo
