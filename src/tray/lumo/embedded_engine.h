#pragma once
// The engine executable's bytes carried inside the tray executable, exactly as built.

#include <cstdint>
#include <span>

namespace lumo::tray {

// Empty when the block cannot be found (a damaged executable).
std::span<const uint8_t> embedded_engine();

}  // namespace lumo::tray
