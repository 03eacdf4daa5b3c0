// Gradients of grid interpolation on the CPU. Two passes over the points, each
// parallel where its writes cannot collide, so the results do not depend on
// the number of threads and repeat bit for bit:
// - vol_grad: the channels are split among the threads; each channel's plane
//   sums its points' contributions in point order.
// - points_grad and directional: the points are split among the threads; each
//   point's row is written by one thread.
#include <ATen/Parallel.h>

#include "../../checks.h"
#include "../../grid_interp_shapes.h"
#include "grid_interp_backward.h"
#include "point_cell.h"

namespace {

// Points handled by one task of the points pass.
constexpr int64_t POINTS_GRAIN = 4096;

void accumulate_vol_grad(const float* grad_output, const float* points, const float* direction, float* vol_grad,
                         int64_t point_stride, GridInterpSizes sizes) {
  const auto [Nx, Ny, Nz, C, Np] = sizes;
  const int64_t plane = static_cast<int64_t>(Nz) * Ny * Nx;
  at::parallel_for(0, C, 1, [&](int64_t c_begin, int64_t c_end) {
    for (int64_t n = 0; n < Np; ++n) {
      const PointCell cell = locate_point(points + n * point_stride, Nx, Ny, Nz);
      if (cell.nan) continue;
      float weights[8];
      corner_weights(cell, direction ? direction + n * point_stride : nullptr, weights);
      const CornerOffsets corners = corner_offsets(cell, Nx, Ny);
      for (int64_t c = c_begin; c < c_end; ++c) {
        const float g = grad_output[n * C + c];
        float* channel = vol_grad + c * plane;
        for (int corner = 0; corner < 8; ++corner) channel[corners.offset[corner]] += g * weights[corner];
      }
    }
  });
}

void accumulate_point_grads(const float* grad_output, const float* vol, const float* points, const float* direction,
                            float* points_grad, float* directional, int64_t point_stride, GridInterpSizes sizes) {
  const auto [Nx, Ny, Nz, C, Np] = sizes;
  const int64_t plane = static_cast<int64_t>(Nz) * Ny * Nx;
  at::parallel_for(0, Np, POINTS_GRAIN, [&](int64_t n_begin, int64_t n_end) {
    for (int64_t n = n_begin; n < n_end; ++n) {
      const PointCell cell = locate_point(points + n * point_stride, Nx, Ny, Nz);
      const float* u = direction ? direction + n * point_stride : nullptr;
      float grad[3];
      point_grads(cell, corner_offsets(cell, Nx, Ny), vol, plane, C, grad_output + n * C, u,
                  directional ? directional + n * C : nullptr, grad);
      if (points_grad) {
        for (int a = 0; a < 3; ++a) points_grad[n * point_stride + a] = grad[a];
      }
    }
  });
}

}  // namespace

GridInterpGrads grid_interp_backward_cpu(const at::Tensor& grad_output, const at::Tensor& vol,
                                         const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                         bool vol_grad, bool points_grad, bool directional) {
  CHECK_CPU(vol);
  check_grid_interp_backward_args(grad_output, vol, points, direction, directional);
  const GridInterpSizes sizes = grid_interp_sizes(vol, points);
  const int64_t point_stride = points.size(1);
  const float* u = direction ? direction->data_ptr<float>() : nullptr;

  at::Tensor vol_grad_out, points_grad_out, directional_out;
  if (vol_grad) {
    vol_grad_out = at::zeros_like(vol);
    accumulate_vol_grad(grad_output.data_ptr<float>(), points.data_ptr<float>(), u, vol_grad_out.data_ptr<float>(),
                        point_stride, sizes);
  }
  if (points_grad || directional) {
    if (points_grad) points_grad_out = at::zeros_like(points);
    if (directional) directional_out = at::zeros_like(grad_output);
    accumulate_point_grads(grad_output.data_ptr<float>(), vol.data_ptr<float>(), points.data_ptr<float>(), u,
                           points_grad ? points_grad_out.data_ptr<float>() : nullptr,
                           directional ? directional_out.data_ptr<float>() : nullptr, point_stride, sizes);
  }
  return {vol_grad_out, points_grad_out, directional_out};
}
