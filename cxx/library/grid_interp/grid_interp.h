// Trilinear (or nearest) interpolation of a batch of feature grids for
// training: the forward, the backward of it, and the backward of its
// derivative along a direction (what a loss on the gradient of the field, an
// eikonal loss for example, needs). float32 and float64, computed in the
// inputs' dtype; padding and coordinates as point_cell.h says.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <tuple>

#include "../checks.h"
#include "point_cell.h"

// Args (all tensors of one dtype, float32 or float64, contiguous, on one device):
//   vol: [B, C, Nz, Ny, Nx]; vol[b, c, k, j, i] lies at (x, y, z) = (i, j, k).
//   points: [B, Np, K >= 3], (x, y, z) in sample units in the first columns.
//   padding: PADDING_BORDER or PADDING_ZEROS; nearest: the nearest sample
//     instead of the trilinear blend.
// Returns [B, Np, C]. For float32 with border padding and the blend these are
// the exact grid_interp_cpu / grid_interp_cuda, bit for bit and as fast.
at::Tensor grid_interp_forward_cpu(const at::Tensor& vol, const at::Tensor& points, int64_t padding, bool nearest);
at::Tensor grid_interp_forward_cuda(const at::Tensor& vol, const at::Tensor& points, int64_t padding, bool nearest);

// Args, besides those of the forward:
//   grad_output: [B, Np, C], the gradient of a loss with respect to the values.
//   direction: optional [B, Np, K]. When given, the results are those of the
//     derivative of the interpolation along direction[b, n, :3] at each point,
//     sum_a direction[b, n, a] * d value[b, n] / d points[b, n, a], instead of
//     those of the interpolation itself.
//   vol_grad, points_grad, directional: which results to compute.
// Returns (vol_grad, points_grad, directional); a result not asked for is an
// empty tensor:
//   vol_grad: [B, C, Nz, Ny, Nx], each sample's weight in each point's value
//     (or directional derivative), times grad_output, summed over the points.
//     Accumulated in point order on the CPU; see the CUDA form for the device.
//   points_grad: [B, Np, K], grad_output times the derivative of the value (or
//     of the directional derivative) along x, y, z; zero in the further
//     columns, NaN in the first three where a coordinate is NaN.
//   directional: [B, Np, C], the directional derivative itself (with a
//     direction only); zero along axes where the value is constant.
// A point with a NaN coordinate adds nothing to vol_grad.
using GridInterpGrads = std::tuple<at::Tensor, at::Tensor, at::Tensor>;

GridInterpGrads grid_interp_backward_cpu(const at::Tensor& grad_output, const at::Tensor& vol,
                                         const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                         int64_t padding, bool nearest, bool vol_grad, bool points_grad,
                                         bool directional);
GridInterpGrads grid_interp_backward_cuda(const at::Tensor& grad_output, const at::Tensor& vol,
                                          const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                          int64_t padding, bool nearest, bool vol_grad, bool points_grad,
                                          bool directional);

struct BatchSizes {
  int32_t Nx, Ny, Nz, C;
  int64_t B, Np, K;
};

// Samples times channels of the largest grid that the passes treat as staying
// in a core's cache: 1 MiB of float32.
constexpr int64_t CACHED_GRID_SAMPLES = int64_t{1} << 18;

// Each tensor argument: contiguous, of vol's dtype and of `dims` dimensions.
inline void check_interp_tensor(const at::Tensor& t, const char* name, at::ScalarType dtype, int64_t dims) {
  TORCH_CHECK(t.is_contiguous(), name, " must be contiguous");
  TORCH_CHECK(t.scalar_type() == dtype, name, " must be a ", dtype, " tensor like vol, got ", t.scalar_type());
  TORCH_CHECK(t.dim() == dims, name, " must have ", dims, " dimensions, got shape ", t.sizes());
}

// The argument checks of the forward, which the backward runs too. Returns the sizes.
inline BatchSizes check_grid_interp_args(const at::Tensor& vol, const at::Tensor& points, int64_t padding) {
  TORCH_CHECK(vol.scalar_type() == at::kFloat || vol.scalar_type() == at::kDouble,
              "vol must be a float32 or float64 tensor, got ", vol.scalar_type());
  check_interp_tensor(vol, "vol", vol.scalar_type(), 5);
  check_interp_tensor(points, "points", vol.scalar_type(), 3);
  TORCH_CHECK(points.device() == vol.device(), "points must be on the device of vol, got ", points.device(), " and ",
              vol.device());
  TORCH_CHECK(points.size(0) == vol.size(0), "points must have shape [B, Np, 3 or more] with the batch size of vol, ",
              vol.size(0), ", got ", points.sizes());
  TORCH_CHECK(points.size(2) >= 3, "points must have shape [B, Np, 3 or more], got ", points.sizes());
  TORCH_CHECK(padding == PADDING_BORDER || padding == PADDING_ZEROS, "padding must be 0 (border) or 1 (zeros), got ",
              padding);
  for (int64_t d = 1; d < 5; ++d) {
    TORCH_CHECK(vol.size(d) <= INT32_MAX,
                "vol must have at most 2^31 - 1 channels and samples along x, y and z, got shape ", vol.sizes());
  }
  const BatchSizes sizes{static_cast<int32_t>(vol.size(4)), static_cast<int32_t>(vol.size(3)),
                         static_cast<int32_t>(vol.size(2)), static_cast<int32_t>(vol.size(1)),
                         vol.size(0), points.size(1), points.size(2)};
  // Every point reads a neighbour sample along each axis of each channel.
  TORCH_CHECK(sizes.C == 0 || sizes.Np == 0 || (sizes.Nx > 0 && sizes.Ny > 0 && sizes.Nz > 0),
              "vol must have a non-zero extent along x, y and z, got shape ", vol.sizes());
  return sizes;
}

inline BatchSizes check_grid_interp_backward_args(const at::Tensor& grad_output, const at::Tensor& vol,
                                                  const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                                  int64_t padding, bool directional) {
  const BatchSizes sizes = check_grid_interp_args(vol, points, padding);
  check_interp_tensor(grad_output, "grad_output", vol.scalar_type(), 3);
  TORCH_CHECK(grad_output.device() == vol.device(), "grad_output must be on the device of vol, got ",
              grad_output.device(), " and ", vol.device());
  const int64_t values_shape[3] = {sizes.B, sizes.Np, sizes.C};
  TORCH_CHECK(grad_output.sizes() == at::IntArrayRef(values_shape), "grad_output must have shape [B, Np, C] = ",
              at::IntArrayRef(values_shape), ", got ", grad_output.sizes());
  TORCH_CHECK(direction || !directional, "the directional derivative needs a direction");
  if (direction) {
    check_interp_tensor(*direction, "direction", vol.scalar_type(), 3);
    TORCH_CHECK(direction->sizes() == points.sizes(), "direction must have the shape of points, ", points.sizes(),
                ", got ", direction->sizes());
    TORCH_CHECK(direction->device() == vol.device(), "direction must be on the device of vol, got ",
                direction->device(), " and ", vol.device());
  }
  return sizes;
}
