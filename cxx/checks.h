// Argument checks shared by every entry function. Each names the parameter it
// refuses; entries run them first, in a fixed order, before any allocation.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#define CHECK_CPU(x) TORCH_CHECK((x).device().is_cpu(), #x " must be a CPU tensor")
// The tensors that device code reads: CUDA tensors, or CPU tensors in the
// emulated build, whose device holds its data in CPU memory.
#ifdef TESSAVOX_EMULATED
inline bool is_device_tensor(const at::Tensor& t) { return t.device().is_cpu(); }
#else
inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }
#endif
#define CHECK_CUDA(x) TORCH_CHECK(is_device_tensor(x), #x " must be a CUDA tensor")
#define CHECK_CONTIGUOUS(x) TORCH_CHECK((x).is_contiguous(), #x " must be contiguous")
// Kernels that read two tensors can reach only the memory of one device.
#define CHECK_SAME_DEVICE(x, y) \
  TORCH_CHECK((x).device() == (y).device(), #y " must be on the device of " #x ", got ", (y).device(), " and ", (x).device())
#define CHECK_FLOAT(x) TORCH_CHECK((x).scalar_type() == at::kFloat, #x " must be a float tensor")

// The message is formatted before the test, whether or not it fails.
#define CHECK_DIM(x, n)                                                  \
  do {                                                                   \
    char msg[256];                                                       \
    std::snprintf(msg, sizeof(msg), "%s must be %d-dimension", #x, (n)); \
    TORCH_CHECK((x).dim() == (n), msg);                                  \
  } while (0)

// Kernels index tensors through 32-bit packed accessors. Entries check the
// element count of each tensor they will create with the accessor's own test
// and message, so that a tensor too large for one is refused before it is
// allocated rather than after.
inline void check_packed_accessor32_numel(int64_t numel) {
  TORCH_CHECK(numel <= static_cast<int64_t>(std::numeric_limits<int32_t>::max()),
              "numel needs to be smaller than int32_t max; otherwise, please use packed_accessor64");
}
