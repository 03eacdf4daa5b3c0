// Gradients of grid interpolation on a CUDA device, one thread per point in
// each of two kernels: one adds the points' contributions into vol_grad, the
// other writes each point's own gradient row and directional derivative.
//
// vol_grad is normally accumulated with atomicAdd, whose order, and so the
// rounding of the sums, changes from run to run. With
// torch.use_deterministic_algorithms(True) each point instead writes its eight
// weighted corner contributions to a buffer, which index_put_ with accumulate
// (PyTorch's sorted, deterministic form) sums into the grid: the same bits on
// every run, for 8 * Np * (4 C + 8) bytes of buffer plus a sort of 8 Np keys.
#include "../../device.h"
#include "../../grid_interp_shapes.h"
#include "grid_interp_backward.h"
#include "point_cell.h"

namespace {

constexpr int THREADS_PER_BLOCK = 256;

template <int N>
using FloatView = torch::PackedTensorAccessor32<float, N, torch::RestrictPtrTraits>;

// Point n's cell, and its direction in u when there is one.
__device__ inline PointCell locate_row(const FloatView<2>& points, const FloatView<2>& direction,
                                       bool with_direction, int64_t n, int3 dims, float u[3]) {
  if (with_direction) {
    for (int a = 0; a < 3; ++a) u[a] = direction[n][a];
  }
  const float p[3] = {points[n][0], points[n][1], points[n][2]};
  return locate_point(p, dims.x, dims.y, dims.z);
}

// Adds (or with deterministic set, writes into contributions and keys) each
// point's weighted corner contributions to vol_grad.
__global__ void grid_interp_vol_grad_kernel(
    const FloatView<2> grad_output, const FloatView<2> points, const FloatView<2> direction, bool with_direction,
    FloatView<4> vol_grad, torch::PackedTensorAccessor64<float, 2, torch::RestrictPtrTraits> contributions,
    torch::PackedTensorAccessor64<int64_t, 1, torch::RestrictPtrTraits> keys, bool deterministic, int3 dims, int C,
    int64_t Np) {
  const int64_t n = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (n >= Np) return;
  float u[3];
  const PointCell cell = locate_row(points, direction, with_direction, n, dims, u);
  // A NaN point adds nothing: its contributions stay zero.
  if (cell.nan && !deterministic) return;
  float weights[8];
  corner_weights(cell, with_direction ? u : nullptr, weights);
  for (int corner = 0; corner < 8; ++corner) {
    const int32_t x = cell.index[0][corner & 1], y = cell.index[1][(corner >> 1) & 1], z = cell.index[2][corner >> 2];
    if (!deterministic) {
      for (int c = 0; c < C; ++c) atomicAdd(&vol_grad[c][z][y][x], grad_output[n][c] * weights[corner]);
      continue;
    }
    keys[8 * n + corner] = (static_cast<int64_t>(z) * dims.y + y) * dims.x + x;
    if (cell.nan) continue;
    for (int c = 0; c < C; ++c) contributions[8 * n + corner][c] = grad_output[n][c] * weights[corner];
  }
}

__global__ void grid_interp_point_grad_kernel(const FloatView<2> grad_output, const FloatView<4> vol,
                                              const FloatView<2> points, const FloatView<2> direction,
                                              bool with_direction, FloatView<2> points_grad, bool want_points_grad,
                                              FloatView<2> directional, bool want_directional, int3 dims, int C,
                                              int64_t Np) {
  const int64_t n = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (n >= Np) return;
  float u[3];
  const PointCell cell = locate_row(points, direction, with_direction, n, dims, u);
  const int64_t plane = static_cast<int64_t>(dims.z) * dims.y * dims.x;
  float grad[3];
  point_grads(cell, corner_offsets(cell, dims.x, dims.y), vol.data(), plane, C, grad_output.data() + n * C,
              with_direction ? u : nullptr, want_directional ? directional.data() + n * C : nullptr, grad);
  if (want_points_grad) {
    for (int a = 0; a < 3; ++a) points_grad[n][a] = grad[a];
  }
}

}  // namespace

GridInterpGrads grid_interp_backward_cuda(const at::Tensor& grad_output, const at::Tensor& vol,
                                          const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                          bool vol_grad, bool points_grad, bool directional) {
  CHECK_CUDA(vol);
  check_grid_interp_backward_args(grad_output, vol, points, direction, directional);
  const auto [Nx, Ny, Nz, C, Np] = grid_interp_sizes(vol, points);
  const int3 dims = make_int3(Nx, Ny, Nz);
  const bool with_direction = direction.has_value();
  // Kernels read the direction only when there is one.
  const at::Tensor& direction_or_points = with_direction ? *direction : points;

  at::Tensor vol_grad_out, points_grad_out, directional_out;
  const at::Tensor nothing = at::empty({0, 0}, vol.options());
  if (vol_grad) vol_grad_out = at::zeros_like(vol);
  if (points_grad) points_grad_out = at::zeros_like(points);
  if (directional) directional_out = at::zeros_like(grad_output);
  if (Np == 0) return {vol_grad_out, points_grad_out, directional_out};

  const at::OptionalDeviceGuard device_guard(vol.device());
  const cudaStream_t stream = current_stream(vol.device().index());
  const dim3 blocks(static_cast<uint32_t>((Np + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
  const dim3 threads(THREADS_PER_BLOCK);

  if (vol_grad) {
    const bool deterministic = at::globalContext().deterministicAlgorithms();
    const at::Tensor contributions = deterministic ? at::zeros({8 * static_cast<int64_t>(Np), C}, vol.options())
                                                   : at::empty({0, 0}, vol.options());
    const at::Tensor keys = at::zeros({deterministic ? 8 * static_cast<int64_t>(Np) : 0}, vol.options().dtype(at::kLong));
    KERNEL_LAUNCH(grid_interp_vol_grad_kernel, blocks, threads, 0, stream,
                  grad_output.packed_accessor32<float, 2, torch::RestrictPtrTraits>(),
                  points.packed_accessor32<float, 2, torch::RestrictPtrTraits>(),
                  direction_or_points.packed_accessor32<float, 2, torch::RestrictPtrTraits>(), with_direction,
                  vol_grad_out.packed_accessor32<float, 4, torch::RestrictPtrTraits>(),
                  contributions.packed_accessor64<float, 2, torch::RestrictPtrTraits>(),
                  keys.packed_accessor64<int64_t, 1, torch::RestrictPtrTraits>(), deterministic, dims, C,
                  static_cast<int64_t>(Np));
    CHECK_KERNEL_LAUNCH();
    if (deterministic) {
      at::Tensor by_sample = at::zeros({static_cast<int64_t>(Nz) * Ny * Nx, C}, vol.options());
      by_sample.index_put_({keys}, contributions, /*accumulate=*/true);
      vol_grad_out.copy_(by_sample.t().reshape(vol.sizes()));
    }
  }
  if (points_grad || directional) {
    KERNEL_LAUNCH(grid_interp_point_grad_kernel, blocks, threads, 0, stream,
                  grad_output.packed_accessor32<float, 2, torch::RestrictPtrTraits>(),
                  vol.packed_accessor32<float, 4, torch::RestrictPtrTraits>(),
                  points.packed_accessor32<float, 2, torch::RestrictPtrTraits>(),
                  direction_or_points.packed_accessor32<float, 2, torch::RestrictPtrTraits>(), with_direction,
                  (points_grad ? points_grad_out : nothing).packed_accessor32<float, 2, torch::RestrictPtrTraits>(),
                  points_grad,
                  (directional ? directional_out : nothing).packed_accessor32<float, 2, torch::RestrictPtrTraits>(),
                  directional, dims, C, static_cast<int64_t>(Np));
    CHECK_KERNEL_LAUNCH();
  }
  return {vol_grad_out, points_grad_out, directional_out};
}
