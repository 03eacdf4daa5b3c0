// Grid interpolation on a CUDA device. The default options, float32 with
// border padding and the trilinear blend, run the exact grid_interp_cuda on
// each grid of the batch; the others run one thread per point, looping over
// the channels.
#include <ATen/Dispatch.h>
#include <c10/core/DeviceGuard.h>

#include "../../device.h"
#include "exact_by_grid.h"
#include "grid_interp.h"

at::Tensor grid_interp_cuda(at::Tensor vol, at::Tensor points);

namespace {

constexpr int THREADS_PER_BLOCK = 256;

template <typename scalar_t>
__global__ void grid_interp_forward_kernel(const at::PackedTensorAccessor32<scalar_t, 5, at::RestrictPtrTraits> vol,
                                           const at::PackedTensorAccessor32<scalar_t, 3, at::RestrictPtrTraits> points,
                                           at::PackedTensorAccessor32<scalar_t, 3, at::RestrictPtrTraits> output,
                                           int64_t padding, bool nearest) {
  const int64_t Np = points.size(1);
  const int64_t n = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (n >= points.size(0) * Np) return;
  const int64_t b = n / Np, i = n % Np;
  const int32_t Nx = vol.size(4), Ny = vol.size(3), Nz = vol.size(2), C = vol.size(1);
  const scalar_t p[3] = {points[b][i][0], points[b][i][1], points[b][i][2]};
  const PointCell<scalar_t> cell = locate_point(p, Nx, Ny, Nz, padding, nearest);
  const CornerOffsets corners = corner_offsets(cell, Nx, Ny);
  for (int32_t c = 0; c < C; ++c) {
    scalar_t samples[8];
    read_corners(cell, corners, vol[b][c].data(), samples);
    output[b][i][c] = interpolated_value(cell, samples);
  }
}

}  // namespace

at::Tensor grid_interp_forward_cuda(const at::Tensor& vol, const at::Tensor& points, int64_t padding, bool nearest) {
  check_device_tensor(vol, "vol");
  const BatchSizes sizes = check_grid_interp_args(vol, points, padding);
  // The exact grid_interp_cuda makes vol's device the current one; the guard
  // gives the caller's back on return.
  const at::OptionalDeviceGuard device_guard(vol.device());
  if (runs_exact_forward(vol, padding, nearest)) return exact_forward_by_grid(&grid_interp_cuda, vol, points, sizes);
  at::Tensor output = vol.new_empty({sizes.B, sizes.Np, sizes.C});
  if (output.numel() == 0) return output;
  const cudaStream_t stream = current_stream(vol.device().index());
  const dim3 blocks(static_cast<uint32_t>((sizes.B * sizes.Np + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
  const dim3 threads(THREADS_PER_BLOCK);
  AT_DISPATCH_FLOATING_TYPES(vol.scalar_type(), "grid_interp_forward_cuda", [&] {
    KERNEL_LAUNCH(grid_interp_forward_kernel<scalar_t>, blocks, threads, 0, stream,
                  vol.packed_accessor32<scalar_t, 5, at::RestrictPtrTraits>(),
                  points.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(),
                  output.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(), padding, nearest);
    CHECK_KERNEL_LAUNCH();
  });
  return output;
}
