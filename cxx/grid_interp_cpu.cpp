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
#include "grid_interp_shapes.h"

#if defined(_MSC_VER)
#include <xmmintrin.h>
#define PREFETCH(p) _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0)
#else
#define PREFETCH(p) __builtin_prefetch(p)
#endif

// Points ahead whose samples are requested from memory while the current point
// is blended: on a large grid scattered points wait on cache misses.
constexpr int32_t PREFETCH_DISTANCE = 16;

// a * (1 - t) + b * t with the first product in double, the second in single
// precision, the sum in double, rounded once to single precision.
static inline float blend(float a, float b, float t) {
  const double one_minus_t = 1.0 - static_cast<double>(t);
  const double weighted_a = static_cast<double>(a) * one_minus_t;
  const double weighted_b = static_cast<double>(b * t);
  return static_cast<float>(weighted_a + weighted_b);
}

// The eight neighbours of a point within one channel plane, as the offsets of
// the four x-rows (z0 y0, z0 y1, z1 y0, z1 y1) and the two x indices, with the
// fractions of the point. All channels share them.
struct Cell {
  int64_t row[4];
  int32_t x0, x1;
  float fx, fy, fz;
};

static inline Cell locate(const float* point, int32_t Nx, int32_t Ny, int32_t Nz) {
  Cell cell;
  int32_t ix, iy, iz;
  split_coordinate(point[0], ix, cell.fx);
  split_coordinate(point[1], iy, cell.fy);
  split_coordinate(point[2], iz, cell.fz);
  cell.x0 = clamp_index(ix, Nx);
  cell.x1 = clamp_index(ix + 1, Nx);
  const int64_t y0 = clamp_index(iy, Ny), y1 = clamp_index(iy + 1, Ny);
  const int64_t z0 = clamp_index(iz, Nz), z1 = clamp_index(iz + 1, Nz);
  cell.row[0] = (z0 * Ny + y0) * Nx;
  cell.row[1] = (z0 * Ny + y1) * Nx;
  cell.row[2] = (z1 * Ny + y0) * Nx;
  cell.row[3] = (z1 * Ny + y1) * Nx;
  return cell;
}

at::Tensor grid_interp_cpu(at::Tensor vol, at::Tensor points) {
  CHECK_CPU(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_DIM(vol, 4);
  CHECK_CPU(points);
  CHECK_CONTIGUOUS(points);
  CHECK_DIM(points, 2);

  const auto [Nx, Ny, Nz, C, Np] = grid_interp_sizes(vol, points);

  // The typed views refuse any element type but float, before anything is
  // allocated; both inputs and the output are contiguous, so the loops then
  // index their memory directly.
  const float* grid = vol.accessor<float, 4>().data();
  const float* pts = points.accessor<float, 2>().data();
  at::Tensor output = torch::zeros({Np, C}, torch::TensorOptions().dtype(torch::kFloat32).device(vol.device()));
  float* out = output.accessor<float, 2>().data();
  const int64_t point_stride = points.size(1);
  const int64_t plane = static_cast<int64_t>(Nz) * Ny * Nx;

  for (int32_t n = 0; n < Np; ++n) {
    if (n < Np - PREFETCH_DISTANCE) {
      const Cell ahead = locate(pts + (n + PREFETCH_DISTANCE) * point_stride, Nx, Ny, Nz);
      for (int32_t c = 0; c < C; ++c) {
        for (const int64_t row : ahead.row) PREFETCH(grid + c * plane + row + ahead.x0);
      }
    }
    const Cell cell = locate(pts + n * point_stride, Nx, Ny, Nz);
    for (int32_t c = 0; c < C; ++c) {
      const float* channel = grid + c * plane;
      const float* r00 = channel + cell.row[0];
      const float* r01 = channel + cell.row[1];
      const float* r10 = channel + cell.row[2];
      const float* r11 = channel + cell.row[3];
      const float c00 = blend(r00[cell.x0], r00[cell.x1], cell.fx);
      const float c01 = blend(r01[cell.x0], r01[cell.x1], cell.fx);
      const float c10 = blend(r10[cell.x0], r10[cell.x1], cell.fx);
      const float c11 = blend(r11[cell.x0], r11[cell.x1], cell.fx);
      const float c0 = blend(c00, c01, cell.fy);
      const float c1 = blend(c10, c11, cell.fy);
      out[n * static_cast<int64_t>(C) + c] = blend(c0, c1, cell.fz);
    }
  }
  return output;
}
