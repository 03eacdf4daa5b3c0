// Sizes of a grid interpolation call, and the sizes that the argument checks
// let through but grid interpolation cannot serve. The CPU and CUDA forms read
// and refuse them alike, after the argument checks.
#pragma once

#include <torch/extension.h>

#include <cstdint>

struct GridInterpSizes {
  int32_t Nx, Ny, Nz, C, Np;
};

inline GridInterpSizes grid_interp_sizes(const at::Tensor& vol, const at::Tensor& points) {
  const GridInterpSizes sizes{static_cast<int32_t>(vol.size(3)), static_cast<int32_t>(vol.size(2)),
                              static_cast<int32_t>(vol.size(1)), static_cast<int32_t>(vol.size(0)),
                              static_cast<int32_t>(points.size(0))};
  TORCH_CHECK(points.size(1) >= 3, "points must have at least 3 columns (x, y, z), got shape ",
              points.sizes());
  // Every point reads a neighbour sample along each axis of each channel.
  TORCH_CHECK(sizes.C == 0 || sizes.Np == 0 || (sizes.Nx > 0 && sizes.Ny > 0 && sizes.Nz > 0),
              "vol must have a non-zero extent along x, y and z, got shape ", vol.sizes());
  return sizes;
}
