// The CUDA entries of a build made without a CUDA toolkit or without a CUDA
// build of torch. They run the argument checks of the CUDA form, so callers
// see the same errors, and refuse the rest.
#include <ATen/core/Tensor.h>

#include <vector>

#include "cuda_entry_checks.h"

static constexpr const char* kNoCuda =
    "tessavox_module was built without CUDA support; rebuild it with nvcc and a CUDA build of torch";

std::vector<at::Tensor> mcubes_cuda(at::Tensor vol, float threshold) {
  check_mcubes_cuda_args(vol);
  TORCH_CHECK(false, kNoCuda);
}

at::Tensor grid_interp_cuda(at::Tensor vol, at::Tensor points) {
  check_grid_interp_cuda_args(vol, points);
  TORCH_CHECK(false, kNoCuda);
}
