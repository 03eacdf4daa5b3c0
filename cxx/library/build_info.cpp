// What this build of the native modules holds: the CUDA form with its GPU
// architectures, or the CPU-only form and why. setup.py writes the header.
#include "build_info.h"

#include <torch/version.h>

#include <string>

#include "tessavox_build.h"

#ifdef WITH_CUDA
#include <cuda_runtime_api.h>
#endif

std::map<std::string, std::string> build_info() {
  std::map<std::string, std::string> info{
      {"form", TESSAVOX_BUILD_FORM},
      {"torch", TORCH_VERSION},
  };
#ifdef WITH_CUDA
  info["cuda_architectures"] = TESSAVOX_BUILD_DETAIL;
  info["cuda_runtime"] = std::to_string(CUDART_VERSION / 1000) + "." + std::to_string(CUDART_VERSION % 1000 / 10);
#else
  info["cpu_only_reason"] = TESSAVOX_BUILD_DETAIL;
#endif
  return info;
}
