// A stand-in for the CUDA runtime, for building the .cu units with the host
// compiler (the emulated test build, TESSAVOX_EMULATED). It offers the subset
// of the runtime that tessavox's kernels and host code use. Each launch runs
// to completion before it returns: the blocks one after another, the threads
// of a block as cooperative fibers on the calling thread, so a block barrier
// really waits for every thread of the block. Errors carry the codes and
// texts of the real runtime.
//
// Beyond CUDA's own guarantees it checks what real hardware lets slip:
// - a barrier that not all threads of a block reach (some finished, or
//   waiting at another barrier) fails the launch instead of hanging;
// - the threads of a block run forwards, backwards or shuffled between
//   barriers (set_thread_order), so a missing barrier changes the result;
// - dynamic shared memory and cudaMalloc memory start filled with a poison
//   pattern (set_shared_memory_poison); shared memory is followed by an
//   inaccessible page, so an overrun faults at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))

enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevice = 101,
  cudaErrorLaunchFailure = 719,
};

struct CUstream_st;
typedef CUstream_st* cudaStream_t;

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int x_ = 1, unsigned int y_ = 1, unsigned int z_ = 1) : x(x_), y(y_), z(z_) {}
};

struct uint3 {
  unsigned int x, y, z;
};

struct int3 {
  int x, y, z;
};

struct float3 {
  float x, y, z;
};

inline int3 make_int3(int x, int y, int z) { return {x, y, z}; }
inline float3 make_float3(float x, float y, float z) { return {x, y, z}; }

cudaError_t cudaSetDevice(int device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaMalloc(void** pointer, size_t bytes);
cudaError_t cudaFree(void* pointer);
cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);

template <class T>
cudaError_t cudaMalloc(T** pointer, size_t bytes) {
  return cudaMalloc(reinterpret_cast<void**>(pointer), bytes);
}

namespace emu {

namespace detail {

extern uint3 thread_index;
extern uint3 block_index;
extern dim3 block_dim;
extern dim3 grid_dim;
extern void* shared_memory;

void barrier(const std::source_location& site);

// Runs body(context) once per thread of the launch, or refuses the
// configuration and records the error as the runtime's last error.
void run(dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream, void (*body)(const void*),
         const void* context);

}  // namespace detail

enum class ThreadOrder { forward, backward, shuffle };

// Order in which the threads of a block run between two barriers; a shuffle
// is drawn anew for every stretch between barriers, from a generator that
// `seed` restarts.
void set_thread_order(ThreadOrder order, uint64_t seed);

// 32-bit word repeated over dynamic shared memory at the start of every
// block and over memory returned by cudaMalloc.
void set_shared_memory_poison(uint32_t pattern);

// The stream that tessavox's host code launches on for a device index.
inline cudaStream_t current_stream(int) { return nullptr; }

template <class T>
T* dynamic_shared() {
  return static_cast<T*>(detail::shared_memory);
}

// Kernel arguments are copied once, at the launch, as in CUDA; every thread
// receives its own copies of them.
template <class Kernel, class... Args>
void launch(Kernel kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream, Args&&... args) {
  const auto bound = [kernel, stored = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() {
    std::apply(kernel, stored);
  };
  using Bound = decltype(bound);
  detail::run(
      grid, block, shared_bytes, stream, [](const void* f) { (*static_cast<const Bound*>(f))(); }, &bound);
}

}  // namespace emu

inline const uint3& threadIdx = emu::detail::thread_index;
inline const uint3& blockIdx = emu::detail::block_index;
inline const dim3& blockDim = emu::detail::block_dim;
inline const dim3& gridDim = emu::detail::grid_dim;

// The threads of a launch run one at a time on the calling thread, so a plain
// read-modify-write is atomic.
inline float atomicAdd(float* address, float value) {
  const float old = *address;
  *address = old + value;
  return old;
}

// The barrier's source position tells apart threads that wait at different
// barriers.
inline void __syncthreads(const std::source_location& site = std::source_location::current()) {
  emu::detail::barrier(site);
}
