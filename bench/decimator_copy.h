#pragma once
// Copies of the decimator built at -O2 and at -O3 for bench_audio (see decimator_copy.inc).
// Each call runs `n` inputs through a fresh decimator and returns how many outputs it wrote.

#include <cstddef>
#include <cstdint>

size_t decimate_built_o2(uint32_t rate_hz, const float* in, size_t n, float* out);
size_t decimate_built_o3(uint32_t rate_hz, const float* in, size_t n, float* out);
