// Compiled with -O2 (bench/CMakeLists.txt).
#define LUMO_COPY_NAMESPACE lumo_bench_o2
#define LUMO_COPY_FUNCTION decimate_built_o2
#include "decimator_copy.inc"
