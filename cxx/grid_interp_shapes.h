// Sizes that the argument checks let through but grid interpolation cannot
// serve. The CPU and CUDA forms refuse them alike, after the checks.
#pragma once

#include <torch/extension.h>

#include <cstdint>

inline void check_grid_interp_sizes(const at::Tensor& vol, const at::Tensor& points) {
  const int32_t Nx = static_cast<int32_t>(vol.size(3));
  const int32_t Ny = static_cast<int32_t>(vol.size(2));
  const int32_t Nz = static_cast<int32_t>(vol.size(1));
  const int32_t C = static_cast<int32_t>(vol.size(0));
  const int32_t Np = static_cast<int32_t>(points.size(0));
  TORCH_CHECK(points.size(1) >= 3, "points must have at least 3 columns (x, y, z), got shape ",
              points.sizes());
  // Every point reads a neighbour sample along each axis of each channel.
  TORCH_CHECK(C == 0 || Np == 0 || (Nx > 0 && Ny > 0 && Nz > 0),
              "vol must have a non-zero extent along x, y and z, got shape ", vol.sizes());
}
