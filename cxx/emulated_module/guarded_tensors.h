// CPU tensors in guarded memory for the emulated device: what a device test
// hands to the kernels, and what the entry functions allocate while they run.
#pragma once

#include <ATen/core/Tensor.h>

// While it lives, CPU tensors are allocated in guarded memory (as the
// emulator's guard placement says), so that a kernel running past either end
// of one is reported.
class GuardedAllocations {
 public:
  GuardedAllocations();
  ~GuardedAllocations();
  GuardedAllocations(const GuardedAllocations&) = delete;
  GuardedAllocations& operator=(const GuardedAllocations&) = delete;

 private:
  c10::Allocator* previous_;
};

// A copy of the CPU tensor `t` in guarded memory, with the same sizes and strides.
at::Tensor guarded_copy(const at::Tensor& t);

// An uninitialised float tensor in guarded memory whose pages are committed
// only when written, so that a huge one costs little until used.
at::Tensor guarded_empty(at::IntArrayRef sizes);
