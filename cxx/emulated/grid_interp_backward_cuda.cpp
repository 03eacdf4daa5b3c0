// The emulated build of grid_interp/grid_interp_backward_cuda.cu: the same
// source, compiled by the host compiler against the emulated device runtime.
#include "../grid_interp/grid_interp_backward_cuda.cu"
