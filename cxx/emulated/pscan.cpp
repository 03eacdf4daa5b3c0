// The emulated build of pscan.cu: the same source, compiled by the host
// compiler against the emulated device runtime.
#include "../pscan.cu"
