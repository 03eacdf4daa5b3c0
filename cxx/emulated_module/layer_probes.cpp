// Kernels that probe the emulated runtime itself, for its tests: thread and
// block order, barriers, launch configurations, shared memory, memory checks
// and the failure trap.
#include <ATen/ops/empty.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../device.h"

using Extents = std::array<uint32_t, 3>;

// No barrier between a thread's read of its neighbour and the neighbour's
// write: the result depends on which thread runs first.
__global__ void racy_neighbour_sum_kernel(int* values) {
  const int t = threadIdx.x;
  if (t > 0) values[t] += values[t - 1];
}

enum class BarrierUse { uniform, early_exit, different_lines, extra_barrier };

// Every thread publishes its id, passes a barrier and reads its right
// neighbour's id; the variants break the barrier in different ways.
__global__ void neighbour_exchange_kernel(int* out, BarrierUse use) {
  DYNAMIC_SHARED(int, ids);
  const int t = threadIdx.x;
  const int n = blockDim.x;
  ids[t] = t;
  if (use == BarrierUse::early_exit && t == n / 2) return;
  if (use == BarrierUse::different_lines && t % 2 == 1) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  if (use == BarrierUse::extra_barrier && t == 0) __syncthreads();
  out[t] = ids[(t + 1) % n];
}

__global__ void count_threads_kernel(int64_t* count) { ++*count; }

// Thread 0 of each block copies what the block's dynamic shared memory holds
// on entry, `words` ints, then overwrites it.
__global__ void shared_contents_kernel(int* out, int words) {
  DYNAMIC_SHARED(int, shared);
  if (threadIdx.x != 0) return;
  for (int i = 0; i < words; ++i) {
    out[blockIdx.x * words + i] = shared[i];
    shared[i] = static_cast<int>(blockIdx.x);
  }
}

std::vector<int> probe_racy_neighbour_sum(int threads) {
  std::vector<int> values(threads, 1);
  KERNEL_LAUNCH(racy_neighbour_sum_kernel, dim3(1), dim3(threads), 0, current_stream(-1), values.data());
  return values;
}

std::vector<int> probe_neighbour_exchange(int threads, const std::string& use) {
  const BarrierUse kind = use == "uniform"           ? BarrierUse::uniform
                          : use == "early_exit"      ? BarrierUse::early_exit
                          : use == "different_lines" ? BarrierUse::different_lines
                          : use == "extra_barrier"   ? BarrierUse::extra_barrier
                                                     : throw std::invalid_argument("unknown barrier use: " + use);
  std::vector<int> out(threads, -1);
  KERNEL_LAUNCH(neighbour_exchange_kernel, dim3(1), dim3(threads), threads * sizeof(int), current_stream(-1),
                out.data(), kind);
  return out;
}

int64_t probe_launch(Extents grid, Extents block, int64_t shared_bytes) {
  int64_t count = 0;
  KERNEL_LAUNCH(count_threads_kernel, dim3(grid[0], grid[1], grid[2]), dim3(block[0], block[1], block[2]),
                shared_bytes, current_stream(-1), &count);
  return count;
}

std::vector<int> probe_shared_contents(int blocks, int shared_bytes, int words) {
  std::vector<int> out(static_cast<size_t>(blocks) * words);
  KERNEL_LAUNCH(shared_contents_kernel, dim3(blocks), dim3(32), shared_bytes, current_stream(-1), out.data(), words);
  return out;
}

void probe_launch_then_trap(Extents grid, Extents block, int64_t shared_bytes) {
  int64_t count = 0;
  KERNEL_LAUNCH(count_threads_kernel, dim3(grid[0], grid[1], grid[2]), dim3(block[0], block[1], block[2]),
                shared_bytes, current_stream(-1), &count);
  CUDA_FAILURE_TRAP();
}

int probe_set_device(int device) { return cudaSetDevice(device); }

int probe_malloc(int64_t bytes) {
  void* memory = nullptr;
  const cudaError_t error = cudaMalloc(&memory, static_cast<size_t>(bytes));
  cudaFree(memory);
  return error;
}

std::tuple<int, std::string> probe_last_error() {
  const cudaError_t error = cudaGetLastError();
  return {error, cudaGetErrorString(error)};
}

// One thread reads or writes values[index]; outside the tensor that is an
// out-of-bounds access.
__global__ void out_of_bounds_kernel(float* values, int64_t index, bool write) {
  if (write) {
    values[index] = 1.0f;
  } else {
    volatile float read = values[index];
    (void)read;
  }
}

void probe_out_of_bounds(at::Tensor values, int64_t index, bool write) {
  KERNEL_LAUNCH(out_of_bounds_kernel, dim3(1), dim3(1), 0, current_stream(-1), values.data_ptr<float>(), index,
                write);
}

enum class SharedUse { read_after_write, write_after_read, write_after_write, unwritten_read, barrier_between };

// Threads 0 and 1 of a block touch word 0 of shared memory, which thread 0
// cleared before a barrier; the variants do so with or without a barrier
// between, or read word 1, which nobody wrote.
__global__ void shared_hazard_kernel(int* out, SharedUse use) {
  DYNAMIC_SHARED(int, words);
  const int t = threadIdx.x;
  if (t == 0) words[0] = 0;
  __syncthreads();
  switch (use) {
    case SharedUse::read_after_write:
      if (t == 0) words[0] = 1;
      if (t == 1) out[0] = words[0];
      break;
    case SharedUse::write_after_read:
      if (t == 0) out[0] = words[0];
      if (t == 1) words[0] = 2;
      break;
    case SharedUse::write_after_write:
      words[0] = t;
      break;
    case SharedUse::unwritten_read:
      if (t == 1) out[0] = words[1];
      break;
    case SharedUse::barrier_between:
      if (t == 0) words[0] = 1;
      __syncthreads();
      if (t == 1) out[0] = words[0];
      break;
  }
}

void probe_shared_hazard(const std::string& use) {
  const SharedUse kind = use == "read_after_write"    ? SharedUse::read_after_write
                         : use == "write_after_read"  ? SharedUse::write_after_read
                         : use == "write_after_write" ? SharedUse::write_after_write
                         : use == "unwritten_read"    ? SharedUse::unwritten_read
                         : use == "barrier_between"   ? SharedUse::barrier_between
                                                      : throw std::invalid_argument("unknown shared use: " + use);
  int out = 0;
  KERNEL_LAUNCH(shared_hazard_kernel, dim3(1), dim3(2), 2 * sizeof(int), current_stream(-1), &out, kind);
}

// Block b adds one to what block b - 1 left, with nothing that orders the
// blocks: the result depends on the order they run in.
__global__ void chained_blocks_kernel(int* values) {
  const int b = blockIdx.x;
  values[b] = (b == 0 ? 0 : values[b - 1]) + 1;
}

std::vector<int> probe_chained_blocks(int blocks) {
  std::vector<int> values(blocks, 0);
  KERNEL_LAUNCH(chained_blocks_kernel, dim3(blocks), dim3(1), 0, current_stream(-1), values.data());
  return values;
}

// What a fresh at::empty holds, in float and in int.
std::tuple<at::Tensor, at::Tensor> probe_fresh_tensors() {
  return {at::empty({4}, at::kFloat), at::empty({4}, at::kInt)};
}

void probe_check_same_device(at::Tensor vol, at::Tensor points) { CHECK_SAME_DEVICE(vol, points); }
