// Vertex normals on a CUDA device: one thread per vertex.
#include <ATen/Dispatch.h>
#include <c10/core/DeviceGuard.h>

#include "../../device.h"
#include "vertex_normals.h"

namespace {

constexpr int THREADS_PER_BLOCK = 256;

template <typename scalar_t>
__global__ void vertex_normals_kernel(const at::PackedTensorAccessor64<scalar_t, 1, at::RestrictPtrTraits> samples,
                                      const at::PackedTensorAccessor64<int64_t, 1, at::RestrictPtrTraits> keys,
                                      at::PackedTensorAccessor64<scalar_t, 2, at::RestrictPtrTraits> normals,
                                      scalar_t level, NormalFrame<scalar_t> frame) {
  const int64_t v = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (v >= keys.size(0)) return;
  scalar_t normal[3];
  vertex_normal(samples.data(), keys[v], level, frame, normal);
  for (int c = 0; c < 3; ++c) normals[v][c] = normal[c];
}

}  // namespace

at::Tensor vertex_normals_cuda(const at::Tensor& samples, const at::Tensor& keys, double level,
                               at::ArrayRef<double> spacing, bool outward_up) {
  check_device_tensor(samples, "samples");
  check_normal_args(samples, keys, spacing);
  at::Tensor normals = samples.new_empty({keys.size(0), 3});
  if (keys.size(0) == 0) return normals;
  const at::OptionalDeviceGuard device_guard(samples.device());
  const cudaStream_t stream = current_stream(samples.device().index());
  const dim3 blocks(static_cast<uint32_t>((keys.size(0) + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
  const dim3 threads(THREADS_PER_BLOCK);
  const at::Tensor flat_samples = samples.view(-1);
  AT_DISPATCH_FLOATING_TYPES(samples.scalar_type(), "vertex_normals_cuda", [&] {
    KERNEL_LAUNCH(vertex_normals_kernel<scalar_t>, blocks, threads, 0, stream,
                  flat_samples.packed_accessor64<scalar_t, 1, at::RestrictPtrTraits>(),
                  keys.packed_accessor64<int64_t, 1, at::RestrictPtrTraits>(),
                  normals.packed_accessor64<scalar_t, 2, at::RestrictPtrTraits>(), static_cast<scalar_t>(level),
                  normal_frame<scalar_t>(samples, spacing, outward_up));
    CHECK_KERNEL_LAUNCH();
  });
  return normals;
}
