// Trilinear interpolation of a feature grid [C, Nz, Ny, Nx] at points [Np, 3+],
// on the calling thread. Coordinates are in sample units: vol[c][k][j][i] lies
// at (x, y, z) = (i, j, k).
//
// Built with -ffp-contract=off: in each blend the two products are rounded on
// their own before the sum.
#include <torch/extension.h>

#include <cstdint>

#include "checks.h"
#include "grid_coords.h"

// a * (1 - t) + b * t with the first product in double, the second in single
// precision, the sum in double, rounded once to single precision.
static inline float blend(float a, float b, float t) {
  const double one_minus_t = 1.0 - static_cast<double>(t);
  const double weighted_a = static_cast<double>(a) * one_minus_t;
  const double weighted_b = static_cast<double>(b * t);
  return static_cast<float>(weighted_a + weighted_b);
}

at::Tensor grid_interp_cpu(at::Tensor vol, at::Tensor points) {
  CHECK_CPU(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_DIM(vol, 4);
  CHECK_CPU(points);
  CHECK_CONTIGUOUS(points);
  CHECK_DIM(points, 2);

  const int32_t Nx = static_cast<int32_t>(vol.size(3));
  const int32_t Ny = static_cast<int32_t>(vol.size(2));
  const int32_t Nz = static_cast<int32_t>(vol.size(1));
  const int32_t C = static_cast<int32_t>(vol.size(0));
  const int32_t Np = static_cast<int32_t>(points.size(0));
  TORCH_CHECK(points.size(1) >= 3, "points must have at least 3 columns (x, y, z), got shape ",
              points.sizes());
  TORCH_CHECK(C == 0 || Np == 0 || (Nx > 0 && Ny > 0 && Nz > 0),
              "vol must have a non-zero extent along x, y and z, got shape ", vol.sizes());

  at::Tensor output = torch::zeros({Np, C}, torch::TensorOptions().dtype(torch::kFloat32).device(vol.device()));
  const auto grid = vol.accessor<float, 4>();
  const auto pts = points.accessor<float, 2>();
  auto out = output.accessor<float, 2>();

  for (int32_t n = 0; n < Np; ++n) {
    int32_t ix, iy, iz;
    float fx, fy, fz;
    split_coordinate(pts[n][0], ix, fx);
    split_coordinate(pts[n][1], iy, fy);
    split_coordinate(pts[n][2], iz, fz);
    // The neighbours depend on the point only; they are the same for every channel.
    const int32_t x0 = clamp_index(ix, Nx), x1 = clamp_index(ix + 1, Nx);
    const int32_t y0 = clamp_index(iy, Ny), y1 = clamp_index(iy + 1, Ny);
    const int32_t z0 = clamp_index(iz, Nz), z1 = clamp_index(iz + 1, Nz);
    for (int32_t c = 0; c < C; ++c) {
      const auto channel = grid[c];
      const float c00 = blend(channel[z0][y0][x0], channel[z0][y0][x1], fx);
      const float c01 = blend(channel[z0][y1][x0], channel[z0][y1][x1], fx);
      const float c10 = blend(channel[z1][y0][x0], channel[z1][y0][x1], fx);
      const float c11 = blend(channel[z1][y1][x0], channel[z1][y1][x1], fx);
      const float c0 = blend(c00, c01, fy);
      const float c1 = blend(c10, c11, fy);
      out[n][c] = blend(c0, c1, fz);
    }
  }
  return output;
}
