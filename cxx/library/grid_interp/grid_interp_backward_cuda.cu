// Gradients of grid interpolation on a CUDA device, one thread per point in
// each of two kernels: one adds the points' contributions into vol_grad, the
// other writes each point's own gradient row and directional derivative.
//
// vol_grad in float32 is normally accumulated with atomicAdd, whose order,
// and so the rounding of the sums, changes from run to run. With
// torch.use_deterministic_algorithms(True), and always in float64 (which not
// every device adds atomically), each point instead writes its eight weighted
// corner contributions to a buffer, which index_put_ with accumulate
// (PyTorch's sorted, deterministic form) sums into the grid: the same bits on
// every run, for 8 * B * Np * (C + 2) values of buffer plus a sort of
// 8 * B * Np keys.
#include <ATen/Dispatch.h>
#include <ATen/ops/zeros.h>
#include <ATen/ops/zeros_like.h>
#include <c10/core/DeviceGuard.h>

#include <type_traits>

#include "../../device.h"
#include "grid_interp.h"

namespace {

constexpr int THREADS_PER_BLOCK = 256;

template <typename scalar_t, int N>
using View = at::PackedTensorAccessor32<scalar_t, N, at::RestrictPtrTraits>;

// Point n of the batch (grid b, row i), its cell, and its direction in u when
// there is one.
template <typename scalar_t>
__device__ inline PointCell<scalar_t> locate_row(const View<scalar_t, 3>& points, const View<scalar_t, 3>& direction,
                                                 bool with_direction, int64_t b, int64_t i, int3 dims, int64_t padding,
                                                 bool nearest, scalar_t u[3]) {
  if (with_direction) {
    for (int a = 0; a < 3; ++a) u[a] = direction[b][i][a];
  }
  const scalar_t p[3] = {points[b][i][0], points[b][i][1], points[b][i][2]};
  return locate_point(p, dims.x, dims.y, dims.z, padding, nearest);
}

// Adds (or with deterministic set, writes into contributions and keys) each
// point's weighted corner contributions to vol_grad.
template <typename scalar_t>
__global__ void grid_interp_vol_grad_kernel(const View<scalar_t, 3> grad_output, const View<scalar_t, 3> points,
                                            const View<scalar_t, 3> direction, bool with_direction,
                                            View<scalar_t, 5> vol_grad,
                                            at::PackedTensorAccessor64<scalar_t, 2, at::RestrictPtrTraits> contributions,
                                            at::PackedTensorAccessor64<int64_t, 1, at::RestrictPtrTraits> keys,
                                            bool deterministic, int3 dims, int64_t padding, bool nearest) {
  const int64_t Np = points.size(1), C = grad_output.size(2);
  const int64_t n = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (n >= points.size(0) * Np) return;
  const int64_t b = n / Np, i = n % Np;
  scalar_t u[3];
  const PointCell<scalar_t> cell = locate_row(points, direction, with_direction, b, i, dims, padding, nearest, u);
  // A NaN point adds nothing: its contributions stay zero.
  if (cell.nan && !deterministic) return;
  scalar_t weights[8];
  corner_weights(cell, with_direction ? u : nullptr, weights);
  for (int corner = 0; corner < 8; ++corner) {
    const int32_t x = cell.index[0][corner & 1], y = cell.index[1][(corner >> 1) & 1], z = cell.index[2][corner >> 2];
    if constexpr (std::is_same_v<scalar_t, float>) {
      if (!deterministic) {
        for (int64_t c = 0; c < C; ++c) atomicAdd(&vol_grad[b][c][z][y][x], grad_output[b][i][c] * weights[corner]);
        continue;
      }
    }
    keys[8 * n + corner] = ((b * dims.z + z) * dims.y + y) * dims.x + x;
    if (cell.nan) continue;
    for (int64_t c = 0; c < C; ++c) contributions[8 * n + corner][c] = grad_output[b][i][c] * weights[corner];
  }
}

template <typename scalar_t>
__global__ void grid_interp_point_grad_kernel(const View<scalar_t, 3> grad_output, const View<scalar_t, 5> vol,
                                              const View<scalar_t, 3> points, const View<scalar_t, 3> direction,
                                              bool with_direction, View<scalar_t, 3> points_grad,
                                              bool want_points_grad, View<scalar_t, 3> directional,
                                              bool want_directional, int3 dims, int64_t padding, bool nearest) {
  const int64_t Np = points.size(1);
  const int32_t C = vol.size(1);
  const int64_t n = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (n >= points.size(0) * Np) return;
  const int64_t b = n / Np, i = n % Np;
  scalar_t u[3];
  const PointCell<scalar_t> cell = locate_row(points, direction, with_direction, b, i, dims, padding, nearest, u);
  const int64_t plane = static_cast<int64_t>(dims.z) * dims.y * dims.x;
  scalar_t grad[3];
  point_grads(cell, corner_offsets(cell, dims.x, dims.y), vol[b].data(), plane, C, grad_output[b][i].data(),
              with_direction ? u : nullptr, want_directional ? directional[b][i].data() : nullptr, grad);
  if (want_points_grad) {
    for (int a = 0; a < 3; ++a) points_grad[b][i][a] = grad[a];
  }
}

}  // namespace

GridInterpGrads grid_interp_backward_cuda(const at::Tensor& grad_output, const at::Tensor& vol,
                                          const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                          int64_t padding, bool nearest, bool vol_grad, bool points_grad,
                                          bool directional) {
  check_device_tensor(vol, "vol");
  const BatchSizes sizes = check_grid_interp_backward_args(grad_output, vol, points, direction, padding, directional);
  const int3 dims = make_int3(sizes.Nx, sizes.Ny, sizes.Nz);
  const int64_t count = sizes.B * sizes.Np;
  const bool with_direction = direction.has_value();
  // Kernels read the direction only when there is one.
  const at::Tensor& direction_or_points = with_direction ? *direction : points;

  // A result not asked for is an empty tensor of its own: outputs of an
  // operator must not alias one another.
  at::Tensor vol_grad_out = vol_grad ? at::zeros_like(vol) : vol.new_empty({0});
  at::Tensor points_grad_out = points_grad ? at::zeros_like(points) : vol.new_empty({0});
  at::Tensor directional_out = directional ? at::zeros_like(grad_output) : vol.new_empty({0});
  if (count == 0 || sizes.C == 0) return {vol_grad_out, points_grad_out, directional_out};

  const at::OptionalDeviceGuard device_guard(vol.device());
  const cudaStream_t stream = current_stream(vol.device().index());
  const dim3 blocks(static_cast<uint32_t>((count + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
  const dim3 threads(THREADS_PER_BLOCK);

  AT_DISPATCH_FLOATING_TYPES(vol.scalar_type(), "grid_interp_backward_cuda", [&] {
    if (vol_grad) {
      const bool deterministic =
          at::globalContext().deterministicAlgorithms() || vol.scalar_type() == at::kDouble;
      const at::Tensor contributions =
          deterministic ? at::zeros({8 * count, sizes.C}, vol.options()) : vol.new_empty({0, 0});
      const at::Tensor keys = at::zeros({deterministic ? 8 * count : 0}, vol.options().dtype(at::kLong));
      const at::Tensor atomic_sums = deterministic ? vol.new_empty({0, 0, 0, 0, 0}) : vol_grad_out;
      KERNEL_LAUNCH(grid_interp_vol_grad_kernel<scalar_t>, blocks, threads, 0, stream,
                    grad_output.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(),
                    points.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(),
                    direction_or_points.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(), with_direction,
                    atomic_sums.packed_accessor32<scalar_t, 5, at::RestrictPtrTraits>(),
                    contributions.packed_accessor64<scalar_t, 2, at::RestrictPtrTraits>(),
                    keys.packed_accessor64<int64_t, 1, at::RestrictPtrTraits>(), deterministic, dims, padding,
                    nearest);
      CHECK_KERNEL_LAUNCH();
      if (deterministic) {
        const int64_t plane = static_cast<int64_t>(sizes.Nz) * sizes.Ny * sizes.Nx;
        at::Tensor by_sample = at::zeros({sizes.B * plane, sizes.C}, vol.options());
        by_sample.index_put_({keys}, contributions, /*accumulate=*/true);
        vol_grad_out.copy_(by_sample.view({sizes.B, plane, sizes.C}).transpose(1, 2).reshape(vol.sizes()));
      }
    }
    if (points_grad || directional) {
      const at::Tensor no_rows = vol.new_empty({0, 0, 0});
      const at::Tensor& points_grad_rows = points_grad ? points_grad_out : no_rows;
      const at::Tensor& directional_rows = directional ? directional_out : no_rows;
      KERNEL_LAUNCH(grid_interp_point_grad_kernel<scalar_t>, blocks, threads, 0, stream,
                    grad_output.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(),
                    vol.packed_accessor32<scalar_t, 5, at::RestrictPtrTraits>(),
                    points.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(),
                    direction_or_points.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(), with_direction,
                    points_grad_rows.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(), points_grad,
                    directional_rows.packed_accessor32<scalar_t, 3, at::RestrictPtrTraits>(), directional, dims,
                    padding, nearest);
      CHECK_KERNEL_LAUNCH();
    }
  });
  return {vol_grad_out, points_grad_out, directional_out};
}
