// Exclusive prefix sum of int32 on the device: the two-pass tree scan (an
// up-sweep building partial sums in place, a down-sweep turning them into
// exclusive prefixes) over blocks of 256 elements in shared memory, two
// elements per thread. Longer arrays are scanned block by block; the block
// totals are scanned in turn, recursively, and added back to their blocks.
#include "pscan.h"

constexpr int THREADS_PER_BLOCK = 128;
constexpr int ELEMENTS_PER_BLOCK = 2 * THREADS_PER_BLOCK;

// Sums wrap modulo 2^32; unsigned arithmetic says so without signed overflow.
static __device__ __forceinline__ int wrapping_add(int a, int b) {
  return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

// Builds the partial sums of `size` leaves (a power of two) in place; the
// last position ends up holding the total.
static __device__ void up_sweep(SharedArray<int> buffer, int size, int t) {
  int offset = 1;
  for (int d = size >> 1; d > 0; d >>= 1) {
    __syncthreads();
    if (t < d) {
      const int ai = offset * (2 * t + 1) - 1;
      const int bi = offset * (2 * t + 2) - 1;
      buffer[bi] = wrapping_add(buffer[bi], buffer[ai]);
    }
    offset *= 2;
  }
}

// Turns the partial sums, with the root cleared, into exclusive prefixes.
static __device__ void down_sweep(SharedArray<int> buffer, int size, int t) {
  int offset = size;
  for (int d = 1; d < size; d *= 2) {
    offset >>= 1;
    __syncthreads();
    if (t < d) {
      const int ai = offset * (2 * t + 1) - 1;
      const int bi = offset * (2 * t + 2) - 1;
      const int left = buffer[ai];
      buffer[ai] = buffer[bi];
      buffer[bi] = wrapping_add(buffer[bi], left);
    }
  }
}

// One block scans input[0 .. n-1] as a tree of powerOfTwo >= n leaves. The
// leaves beyond the threads' loads are cleared: they feed only nodes to the
// right of the last element, but the up-sweep reads them.
static __global__ void prescan_small_kernel(int* input, int* output, int n, int powerOfTwo) {
  DYNAMIC_SHARED(int, buffer);
  const int t = threadIdx.x;
  buffer[2 * t] = 2 * t < n ? input[2 * t] : 0;
  buffer[2 * t + 1] = 2 * t + 1 < n ? input[2 * t + 1] : 0;
  for (int leaf = 2 * blockDim.x + t; leaf < powerOfTwo; leaf += blockDim.x) buffer[leaf] = 0;

  up_sweep(buffer, powerOfTwo, t);
  // Thread 0 made the last up-sweep step itself: no barrier needed.
  if (t == 0) buffer[powerOfTwo - 1] = 0;
  down_sweep(buffer, powerOfTwo, t);

  __syncthreads();
  if (2 * t < n) output[2 * t] = buffer[2 * t];
  if (2 * t + 1 < n) output[2 * t + 1] = buffer[2 * t + 1];
}

// Each block scans its own n (= ELEMENTS_PER_BLOCK) elements and writes their
// total to sums[block].
static __global__ void prescan_large_kernel(int* input, int* output, int n, int* sums) {
  DYNAMIC_SHARED(int, buffer);
  const int block = blockIdx.x;
  const int t = threadIdx.x;
  const int base = block * n;
  buffer[2 * t] = input[base + 2 * t];
  buffer[2 * t + 1] = input[base + 2 * t + 1];

  up_sweep(buffer, n, t);
  __syncthreads();
  if (t == 0) {
    sums[block] = buffer[n - 1];
    buffer[n - 1] = 0;
  }
  down_sweep(buffer, n, t);

  __syncthreads();
  output[base + 2 * t] = buffer[2 * t];
  output[base + 2 * t + 1] = buffer[2 * t + 1];
}

// Launched with exactly `length` threads per block.
static __global__ void add(int* output, int length, int* increments) {
  const int block = blockIdx.x;
  const int t = threadIdx.x;
  output[block * length + t] = wrapping_add(output[block * length + t], increments[block]);
}

static __global__ void add(int* output, int length, int* first, int* second) {
  const int block = blockIdx.x;
  const int t = threadIdx.x;
  output[block * length + t] = wrapping_add(output[block * length + t], wrapping_add(first[block], second[block]));
}

// The smallest power of two >= n; 1 for n <= 1.
static int nextPowerOfTwo(int n) {
  int power = 1;
  while (power < n) power *= 2;
  return power;
}

// 1 <= n <= 2 * THREADS_PER_BLOCK, by a single block.
static void prescan_small(int* input, int* output, int n, int device, cudaStream_t stream) {
  const int powerOfTwo = nextPowerOfTwo(n);
  cudaSetDevice(device);
  KERNEL_LAUNCH(prescan_small_kernel, dim3(1), dim3((n + 1) / 2), 2 * powerOfTwo * sizeof(int), stream, input,
                output, n, powerOfTwo);
  CUDA_FAILURE_TRAP();
}

// n a multiple of ELEMENTS_PER_BLOCK.
static void prescan_large(int* input, int* output, int n, int device, cudaStream_t stream) {
  const int blocks = (n + ELEMENTS_PER_BLOCK - 1) / ELEMENTS_PER_BLOCK;
  cudaSetDevice(device);
  int* blockSums = nullptr;
  int* increments = nullptr;
  cudaMalloc(&blockSums, blocks * sizeof(int));
  cudaMalloc(&increments, blocks * sizeof(int));
  CUDA_FAILURE_TRAP();

  KERNEL_LAUNCH(prescan_large_kernel, dim3(blocks), dim3(THREADS_PER_BLOCK), 2 * ELEMENTS_PER_BLOCK * sizeof(int),
                stream, input, output, ELEMENTS_PER_BLOCK, blockSums);
  if ((blocks + 1) / 2 <= THREADS_PER_BLOCK) {
    prescan_small(blockSums, increments, blocks, device, stream);
  } else {
    prescan(blockSums, increments, blocks, device, stream);
  }
  KERNEL_LAUNCH(add, dim3(blocks), dim3(ELEMENTS_PER_BLOCK), 0, stream, output, ELEMENTS_PER_BLOCK, increments);

  // cudaFree waits for the kernels that still use the temporaries.
  cudaSetDevice(device);
  cudaFree(blockSums);
  cudaFree(increments);
  CUDA_FAILURE_TRAP();
}

void prescan(int* input, int* output, int n, int device, cudaStream_t stream) {
  // Nothing to scan; a block of zero threads would be refused.
  if (n <= 0) return;
  const int remainder = n % ELEMENTS_PER_BLOCK;
  if (n < ELEMENTS_PER_BLOCK) {
    prescan_small(input, output, n, device, stream);
  } else if (remainder == 0) {
    prescan_large(input, output, n, device, stream);
  } else {
    // The remainder is scanned on its own, then every element of it receives
    // input[m - 1] + output[m - 1], the total of the first m elements.
    const int m = n - remainder;
    prescan_large(input, output, m, device, stream);
    prescan_small(input + m, output + m, remainder, device, stream);
    KERNEL_LAUNCH(add, dim3(1), dim3(remainder), 0, stream, output + m, remainder, input + m - 1, output + m - 1);
  }
  CUDA_FAILURE_TRAP();
}
