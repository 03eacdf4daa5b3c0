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
// - the blocks of a launch, and the threads of a block between barriers, run
//   forwards, backwards or shuffled (set_thread_order), so a missing barrier
//   or a dependence between blocks changes the result;
// - dynamic shared memory and cudaMalloc memory start filled with a poison
//   pattern (set_shared_memory_poison);
// - memcheck: cudaMalloc memory, and CPU tensors placed with guarded_allocate,
//   sit between inaccessible pages, as does dynamic shared memory; an access
//   beyond them is reported with the kernel, block and thread, and ends the
//   launch;
// - racecheck and initcheck of shared memory (set_shared_memory_checks): a
//   word that one thread writes and another reads or writes between the same
//   two barriers, and a read of a word that no thread of the block wrote;
// - each launch records the stream it was given (record_launches).
// Reports go to standard error and to a list that take_reports empties: the
// tests fail on any report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

// Checks a kernel's access to dynamic shared memory, before it happens.
void shared_access(const void* address, size_t bytes, bool write);

// Runs body(context) once per thread of the launch, or refuses the
// configuration and records the error as the runtime's last error.
void run(const char* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
         void (*body)(const void*), const void* context);

}  // namespace detail

// An element of dynamic shared memory, as kernels read and assign it.
template <class T>
class SharedReference {
 public:
  explicit SharedReference(T* address) : address_(address) {}
  operator T() const {
    detail::shared_access(address_, sizeof(T), false);
    return *address_;
  }
  SharedReference& operator=(const T& value) {
    detail::shared_access(address_, sizeof(T), true);
    *address_ = value;
    return *this;
  }
  // Assigns the value, not the reference.
  SharedReference& operator=(const SharedReference& other) { return *this = static_cast<T>(other); }

 private:
  T* address_;
};

// Dynamic shared memory as kernels index it; every access is checked.
template <class T>
class SharedPointer {
 public:
  SharedPointer(T* base) : base_(base) {}
  SharedReference<T> operator[](ptrdiff_t i) const { return SharedReference<T>(base_ + i); }

 private:
  T* base_;
};

enum class ThreadOrder { forward, backward, shuffle };

// Order in which the threads of a block run between two barriers; a shuffle
// is drawn anew for every stretch between barriers, from a generator that
// `seed` restarts.
void set_thread_order(ThreadOrder order, uint64_t seed);

// 32-bit word repeated over dynamic shared memory at the start of every
// block and over memory returned by cudaMalloc.
void set_shared_memory_poison(uint32_t pattern);

// Racecheck and initcheck of dynamic shared memory, on by default.
void set_shared_memory_checks(bool enabled);

// What the checks found since the last call, oldest first.
std::vector<std::string> take_reports();

// Memory of `bytes` bytes between two inaccessible pages: it ends exactly at
// the second (GuardPlacement::end) or starts exactly after the first
// (GuardPlacement::start). nullptr when the system refuses the mapping.
enum class GuardPlacement { end, start };
void set_guard_placement(GuardPlacement placement);
void* guarded_allocate(size_t bytes);
// Releases what guarded_allocate returned; nullptr is ignored.
void guarded_free(void* data);

// Streams are numbers here; 0 is the default stream. The current stream of
// the emulated device is what set_current_stream chose last.
void set_current_stream(uint64_t stream);
cudaStream_t current_stream(int device);

struct LaunchRecord {
  std::string kernel;
  uint64_t stream;
};
// Starts or stops recording launches; take_launches returns and forgets them.
void record_launches(bool enabled);
std::vector<LaunchRecord> take_launches();

template <class T>
T* dynamic_shared() {
  return static_cast<T*>(detail::shared_memory);
}

// Kernel arguments are copied once, at the launch, as in CUDA; every thread
// receives its own copies of them.
template <class Kernel, class... Args>
void launch(const char* name, Kernel kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
            Args&&... args) {
  const auto bound = [kernel, stored = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() {
    std::apply(kernel, stored);
  };
  using Bound = decltype(bound);
  detail::run(
      name, grid, block, shared_bytes, stream, [](const void* f) { (*static_cast<const Bound*>(f))(); }, &bound);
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
