// Gradients of grid interpolation on the CPU. Two passes over the points, each
// parallel where its writes cannot collide, so the results do not depend on
// the number of threads and repeat bit for bit:
// - vol_grad: the (grid, channel) planes are split among the threads; each
//   plane sums its points' contributions in point order.
// - points_grad and directional: the points are split among the threads; each
//   point's row is written by one thread.
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>

#include <algorithm>

#include "../../checks.h"
#include "grid_interp.h"

namespace {

// Points handled by one task of the points pass.
constexpr int64_t POINTS_GRAIN = 4096;

template <typename scalar_t>
void accumulate_vol_grad(const scalar_t* grad_output, const scalar_t* points, const scalar_t* direction,
                         scalar_t* vol_grad, const BatchSizes& sizes, int64_t padding, bool nearest) {
  const auto [Nx, Ny, Nz, C, B, Np, K] = sizes;
  const int64_t plane = static_cast<int64_t>(Nz) * Ny * Nx;
  // Planes enough per task for POINTS_GRAIN contributions: few points are
  // not worth waking other threads for.
  const int64_t planes_per_task = std::max<int64_t>(1, POINTS_GRAIN / std::max<int64_t>(Np, 1));
  at::parallel_for(0, B * C, planes_per_task, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin / C; b * C < end; ++b) {
      const int64_t c_begin = std::max(begin, b * C) - b * C, c_end = std::min(end, (b + 1) * C) - b * C;
      for (int64_t n = b * Np; n < (b + 1) * Np; ++n) {
        const PointCell<scalar_t> cell = locate_point(points + n * K, Nx, Ny, Nz, padding, nearest);
        if (cell.nan) continue;
        scalar_t weights[8];
        corner_weights(cell, direction ? direction + n * K : nullptr, weights);
        const CornerOffsets corners = corner_offsets(cell, Nx, Ny);
        for (int64_t c = c_begin; c < c_end; ++c) {
          const scalar_t g = grad_output[n * C + c];
          scalar_t* channel = vol_grad + (b * C + c) * plane;
          for (int corner = 0; corner < 8; ++corner) channel[corners.offset[corner]] += g * weights[corner];
        }
      }
    }
  });
}

template <typename scalar_t>
void accumulate_point_grads(const scalar_t* grad_output, const scalar_t* vol, const scalar_t* points,
                            const scalar_t* direction, scalar_t* points_grad, scalar_t* directional,
                            const BatchSizes& sizes, int64_t padding, bool nearest) {
  const auto [Nx, Ny, Nz, C, B, Np, K] = sizes;
  const int64_t plane = static_cast<int64_t>(Nz) * Ny * Nx;
  at::parallel_for(0, B * Np, POINTS_GRAIN, [&](int64_t begin, int64_t end) {
    for (int64_t n = begin; n < end; ++n) {
      const PointCell<scalar_t> cell = locate_point(points + n * K, Nx, Ny, Nz, padding, nearest);
      const scalar_t* u = direction ? direction + n * K : nullptr;
      scalar_t grad[3];
      point_grads(cell, corner_offsets(cell, Nx, Ny), vol + (n / Np) * C * plane, plane, C, grad_output + n * C, u,
                  directional ? directional + n * C : nullptr, grad);
      if (points_grad) {
        for (int a = 0; a < 3; ++a) points_grad[n * K + a] = grad[a];
      }
    }
  });
}

}  // namespace

GridInterpGrads grid_interp_backward_cpu(const at::Tensor& grad_output, const at::Tensor& vol,
                                         const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                         int64_t padding, bool nearest, bool vol_grad, bool points_grad,
                                         bool directional) {
  CHECK_CPU(vol);
  const BatchSizes sizes = check_grid_interp_backward_args(grad_output, vol, points, direction, padding, directional);
  // A result not asked for is an empty tensor of its own: outputs of an
  // operator must not alias one another.
  at::Tensor vol_grad_out = vol_grad ? at::zeros_like(vol) : vol.new_empty({0});
  at::Tensor points_grad_out = points_grad ? at::zeros_like(points) : vol.new_empty({0});
  at::Tensor directional_out = directional ? at::zeros_like(grad_output) : vol.new_empty({0});
  if (sizes.B == 0 || sizes.C == 0 || sizes.Np == 0) return {vol_grad_out, points_grad_out, directional_out};
  AT_DISPATCH_FLOATING_TYPES(vol.scalar_type(), "grid_interp_backward_cpu", [&] {
    const scalar_t* u = direction ? direction->data_ptr<scalar_t>() : nullptr;
    if (vol_grad) {
      accumulate_vol_grad(grad_output.data_ptr<scalar_t>(), points.data_ptr<scalar_t>(), u,
                          vol_grad_out.data_ptr<scalar_t>(), sizes, padding, nearest);
    }
    if (points_grad || directional) {
      accumulate_point_grads(grad_output.data_ptr<scalar_t>(), vol.data_ptr<scalar_t>(), points.data_ptr<scalar_t>(),
                             u, points_grad ? points_grad_out.data_ptr<scalar_t>() : nullptr,
                             directional ? directional_out.data_ptr<scalar_t>() : nullptr, sizes, padding, nearest);
    }
  });
  return {vol_grad_out, points_grad_out, directional_out};
}
