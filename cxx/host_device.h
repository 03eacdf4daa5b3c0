// Functions marked TESSAVOX_HOST_DEVICE are compiled for the CPU and, under
// nvcc, for the device as well, so both evaluate the same source.
#pragma once

#if defined(__CUDACC__)
#define TESSAVOX_HOST_DEVICE __host__ __device__
#else
#define TESSAVOX_HOST_DEVICE
#endif
