// The CUDA entries of a build made without a CUDA toolkit or without a CUDA
// build of torch. They keep the argument checks of the CUDA form, so callers
// see the same errors, and refuse the rest.
#include <torch/extension.h>

#include <vector>

#include "checks.h"

#define CHECK_CUDA(x) TORCH_CHECK((x).is_cuda(), #x " must be a CUDA tensor")

static constexpr const char* kNoCuda =
    "tessavox_module was built without CUDA support; rebuild it with nvcc and a CUDA build of torch";

std::vector<at::Tensor> mcubes_cuda(at::Tensor vol, float threshold) {
  CHECK_CUDA(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_FLOAT(vol);
  CHECK_DIM(vol, 3);
  TORCH_CHECK(false, kNoCuda);
}

at::Tensor grid_interp_cuda(at::Tensor vol, at::Tensor points) {
  CHECK_CUDA(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_FLOAT(vol);
  CHECK_DIM(vol, 4);
  CHECK_CUDA(points);
  CHECK_SAME_DEVICE(vol, points);
  CHECK_CONTIGUOUS(points);
  CHECK_DIM(points, 2);
  TORCH_CHECK(false, kNoCuda);
}
