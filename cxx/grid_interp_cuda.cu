// PLACEHOLDER until the device kernel lands.
#include "device.h"
at::Tensor grid_interp_cuda(at::Tensor vol, at::Tensor points) {
  CHECK_CUDA(vol);
  TORCH_CHECK(false, "grid_interp_cuda: not implemented yet");
}
