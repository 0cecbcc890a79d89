// Compiled with -O3 (bench/CMakeLists.txt).
#define LUMO_COPY_NAMESPACE lumo_bench_o3
#define LUMO_COPY_FUNCTION decimate_built_o3
#include "decimator_copy.inc"
