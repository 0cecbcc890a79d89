#include "embedded_engine.h"
#include "engine_size.h"

// The assembler copies the engine file into this object's read-only data.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "lumo_embedded_engine:\n"
    ".incbin \"" LUMO_ENGINE_PATH "\"\n"
    ".previous\n");

extern "C" const uint8_t lumo_embedded_engine[];

namespace lumo::tray {

std::span<const uint8_t> embedded_engine() { return {lumo_embedded_engine, kEmbeddedEngineBytes}; }

}  // namespace lumo::tray
