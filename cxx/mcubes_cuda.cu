// PLACEHOLDER until the device pipeline lands.
#include <vector>
#include "device.h"
std::vector<at::Tensor> mcubes_cuda(at::Tensor vol, float threshold) {
  CHECK_CUDA(vol);
  TORCH_CHECK(false, "mcubes_cuda: not implemented yet");
}
