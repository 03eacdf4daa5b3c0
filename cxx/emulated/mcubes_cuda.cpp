// The emulated build of mcubes_cuda.cu: the same source, compiled by the host
// compiler against the emulated device runtime.
#include "../mcubes_cuda.cu"
