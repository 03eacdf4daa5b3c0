// The argument checks of the CUDA entries, one list per entry, in the order
// they run. The CUDA units and the CPU-only form's stand-ins for them
// (cuda_unavailable.cpp) run the same lists, so a caller sees the same
// refusals whichever form was built.
#pragma once

#include <ATen/core/Tensor.h>

#include "checks.h"

inline void check_mcubes_cuda_args(const at::Tensor& vol) {
  CHECK_CUDA(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_FLOAT(vol);
  CHECK_DIM(vol, 3);
}

inline void check_grid_interp_cuda_args(const at::Tensor& vol, const at::Tensor& points) {
  CHECK_CUDA(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_FLOAT(vol);
  CHECK_DIM(vol, 4);
  CHECK_CUDA(points);
  CHECK_SAME_DEVICE(vol, points);
  CHECK_CONTIGUOUS(points);
  CHECK_DIM(points, 2);
}
