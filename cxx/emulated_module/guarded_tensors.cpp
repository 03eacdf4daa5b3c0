/*
 * Puts CPU tensors into memory from the emulator's guarded allocator, either for a whole scope or
 * one tensor at a time. GuardedAllocations swaps the process's CPU allocator for guarded_allocator
 * and its destructor puts back the one it found, so scopes must end in the reverse of the order
 * they began. Each block carries its own deleter, which lets a tensor outlive the scope that made
 * it.
 */
#include "guarded_tensors.h"

#include <ATen/ops/empty_strided.h>
#include <ATen/ops/from_blob.h>

#include <c10/core/CPUAllocator.h>

#include "../emulator/cuda_emulator.h"

namespace {

class GuardedAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(size_t bytes) override {
    if (bytes == 0) return {nullptr, c10::Device(c10::DeviceType::CPU)};
    void* data = emu::guarded_allocate(bytes);
    TORCH_CHECK_WITH(OutOfMemoryError, data, "guarded allocation of ", bytes, " bytes failed");
    return {data, data, &emu::guarded_free, c10::Device(c10::DeviceType::CPU)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &emu::guarded_free; }
  void copy_data(void* destination, const void* source, size_t count) const override {
    default_copy_data(destination, source, count);
  }
};

GuardedAllocator guarded_allocator;

// The registry keeps the allocator of the highest priority yet; ours and the
// one it replaces take the top priority so that each can put the other back.
constexpr uint8_t ALLOCATOR_PRIORITY = 255;

}  // namespace

GuardedAllocations::GuardedAllocations() : previous_(c10::GetCPUAllocator()) {
  c10::SetCPUAllocator(&guarded_allocator, ALLOCATOR_PRIORITY);
}

GuardedAllocations::~GuardedAllocations() { c10::SetCPUAllocator(previous_, ALLOCATOR_PRIORITY); }

at::Tensor guarded_copy(const at::Tensor& t) {
  TORCH_CHECK(t.device().is_cpu(), "t must be a CPU tensor, got ", t.device());
  GuardedAllocations guarded;
  // The allocation has to happen while guarded lives; the strides are passed on so that a
  // non-contiguous input stays non-contiguous.
  return at::empty_strided(t.sizes(), t.strides(), t.options()).copy_(t);
}

at::Tensor guarded_empty(at::IntArrayRef sizes) {
  const int64_t numel = c10::multiply_integers(sizes);
  const size_t bytes = static_cast<size_t>(numel) * sizeof(float);
  void* data = emu::guarded_allocate(bytes);
  // A null pointer is a failure only when bytes were asked for.
  TORCH_CHECK_WITH(OutOfMemoryError, data || bytes == 0, "guarded allocation of ", bytes, " bytes failed");
  return at::from_blob(data, sizes, &emu::guarded_free, at::TensorOptions().dtype(at::kFloat));
}
