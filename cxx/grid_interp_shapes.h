// Sizes of a grid interpolation call, and the sizes that the argument checks
// let through but grid interpolation cannot serve. The CPU and CUDA forms read
// and refuse them alike, after the argument checks and before any allocation.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <limits>

struct GridInterpSizes {
  int32_t Nx, Ny, Nz, C, Np;
};

// Sizes are held in 32-bit signed integers.
constexpr int64_t MAX_GRID_INTERP_SIZE = std::numeric_limits<int32_t>::max();

inline GridInterpSizes grid_interp_sizes(const at::Tensor& vol, const at::Tensor& points) {
  TORCH_CHECK(points.size(1) >= 3, "points must have at least 3 columns (x, y, z), got shape ",
              points.sizes());
  TORCH_CHECK(points.size(0) <= MAX_GRID_INTERP_SIZE,
              "points must have at most 2^31 - 1 (2147483647) rows, got shape ", points.sizes());
  for (int64_t d = 0; d < 4; ++d) {
    TORCH_CHECK(vol.size(d) <= MAX_GRID_INTERP_SIZE,
                "vol must have at most 2^31 - 1 (2147483647) channels and samples along x, y and z, got shape ",
                vol.sizes());
  }
  const GridInterpSizes sizes{static_cast<int32_t>(vol.size(3)), static_cast<int32_t>(vol.size(2)),
                              static_cast<int32_t>(vol.size(1)), static_cast<int32_t>(vol.size(0)),
                              static_cast<int32_t>(points.size(0))};
  // Every point reads a neighbour sample along each axis of each channel.
  TORCH_CHECK(sizes.C == 0 || sizes.Np == 0 || (sizes.Nx > 0 && sizes.Ny > 0 && sizes.Nz > 0),
              "vol must have a non-zero extent along x, y and z, got shape ", vol.sizes());
  return sizes;
}
