// Exclusive prefix sum of a device array of int32, queued on a stream.
#pragma once

#include "device.h"

// output[i] = input[0] + ... + input[i - 1] (mod 2^32) for 0 <= i < n, once the
// work queued on `stream` has finished. input and output must not overlap.
void prescan(int* input, int* output, int n, int device, cudaStream_t stream);
