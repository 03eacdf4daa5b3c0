// The emulated build of the library's device marching cubes: the same source,
// compiled by the host compiler against the emulated device runtime.
#include "../marching_cubes/marching_cubes_cuda.cu"
