// The emulated build of grid_interp_cuda.cu: the same source, compiled by the host
// compiler against the emulated device runtime.
#include "../grid_interp_cuda.cu"
