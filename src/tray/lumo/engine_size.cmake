# Writes the embedded engine's length and path as build-time constants.
file(SIZE "${ENGINE}" size)
file(WRITE "${OUT}" "#pragma once
// Generated at build time from the engine executable; do not edit.
#include <cstdint>
#define LUMO_ENGINE_PATH \"${ENGINE}\"
inline constexpr uint64_t kEmbeddedEngineBytes = ${size};
")
