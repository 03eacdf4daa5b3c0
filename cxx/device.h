// What the CUDA units need from the device runtime, in one place. Under nvcc
// this is the CUDA runtime itself; in the emulated test build (host compiler,
// TESSAVOX_EMULATED) the same kernel and host code runs against our own
// stand-in, which executes each block's threads on the CPU.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdio>
#include <cstdlib>

#include "checks.h"

#ifdef TESSAVOX_EMULATED

#include "emulator/cuda_emulator.h"

// The generic lambda lets the arguments choose among overloaded kernels (the
// two `add`s of the scan), as they do in a triple-chevron launch; the name
// goes into the stand-in's reports.
#define KERNEL_LAUNCH(kernel, grid, block, shared_bytes, stream, ...)                                    \
  ::emu::launch(                                                                                          \
      #kernel, [](const auto&... kernel_args) { kernel(kernel_args...); }, grid, block, shared_bytes, stream, \
      __VA_ARGS__)
// Shared memory is reached through checked references, so that the stand-in
// sees every access.
template <class T>
using SharedArray = ::emu::SharedPointer<T>;
#define DYNAMIC_SHARED(type, name) SharedArray<type> name = ::emu::dynamic_shared<type>()

// torch declares the pointer traits of kernel accessors for device compilers
// only; the emulated kernels take the same accessor types.
namespace torch::headeronly {
template <typename T>
struct RestrictPtrTraits {
  using PtrType = T* __restrict__;
};
}  // namespace torch::headeronly
namespace at {
using torch::headeronly::RestrictPtrTraits;
}  // namespace at

inline cudaStream_t current_stream(c10::DeviceIndex index) { return ::emu::current_stream(index); }

#else

#include <c10/cuda/CUDAStream.h>
#include <cuda_runtime.h>

#define KERNEL_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
  kernel<<<grid, block, shared_bytes, stream>>>(__VA_ARGS__)
// A kernel's view of block shared memory.
template <class T>
using SharedArray = T*;
#define DYNAMIC_SHARED(type, name) extern __shared__ type name[]

inline cudaStream_t current_stream(c10::DeviceIndex index) {
  return c10::cuda::getCurrentCUDAStream(index).stream();
}

#endif

#ifdef _MSC_VER
#define TESSAVOX_FUNCTION_SIGNATURE __FUNCSIG__
#else
#define TESSAVOX_FUNCTION_SIGNATURE __PRETTY_FUNCTION__
#endif

// The CUDA failure trap: a failed launch or device error cannot be recovered
// from inside a call, so report it and end the process.
#define CUDA_FAILURE_TRAP()                                                           \
  do {                                                                                \
    const cudaError_t err = cudaGetLastError();                                       \
    if (err != cudaSuccess) {                                                         \
      std::fprintf(stderr, "CUDA kernel failed : %s\n%s at L:%d in %s\n",             \
                   cudaGetErrorString(err), TESSAVOX_FUNCTION_SIGNATURE, __LINE__, __FILE__); \
      std::exit(1);                                                                   \
    }                                                                                 \
  } while (0)

// The launch check of library code: a failed launch raises an error that
// reaches Python, and the process goes on.
#define CHECK_KERNEL_LAUNCH()                                                                   \
  do {                                                                                          \
    const cudaError_t launch_error = cudaGetLastError();                                        \
    TORCH_CHECK(launch_error == cudaSuccess, "kernel launch failed: ", cudaGetErrorString(launch_error)); \
  } while (0)
