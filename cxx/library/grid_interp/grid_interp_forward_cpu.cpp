// Grid interpolation on the CPU. The default options, float32 with border
// padding and the trilinear blend, run the exact grid_interp_cpu on each grid
// of the batch; the others run one loop over the points, split among the
// threads, each point's row written by one thread.
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>

#include "../../checks.h"
#include "exact_by_grid.h"
#include "grid_interp.h"

at::Tensor grid_interp_cpu(at::Tensor vol, at::Tensor points);

namespace {

constexpr int64_t POINTS_GRAIN = 2048;

template <typename scalar_t>
void interpolate_points(const scalar_t* vol, const scalar_t* points, scalar_t* output, const BatchSizes& sizes,
                        int64_t padding, bool nearest) {
  const auto [Nx, Ny, Nz, C, B, Np, K] = sizes;
  const int64_t plane = static_cast<int64_t>(Nz) * Ny * Nx;
  at::parallel_for(0, B * Np, POINTS_GRAIN, [&](int64_t begin, int64_t end) {
    for (int64_t n = begin; n < end; ++n) {
      const scalar_t* grid = vol + (n / Np) * C * plane;
      const PointCell<scalar_t> cell = locate_point(points + n * K, Nx, Ny, Nz, padding, nearest);
      const CornerOffsets corners = corner_offsets(cell, Nx, Ny);
      for (int32_t c = 0; c < C; ++c) {
        scalar_t samples[8];
        read_corners(cell, corners, grid + c * plane, samples);
        output[n * C + c] = interpolated_value(cell, samples);
      }
    }
  });
}

}  // namespace

at::Tensor grid_interp_forward_cpu(const at::Tensor& vol, const at::Tensor& points, int64_t padding, bool nearest) {
  CHECK_CPU(vol);
  const BatchSizes sizes = check_grid_interp_args(vol, points, padding);
  if (runs_exact_forward(vol, padding, nearest)) return exact_forward_by_grid(&grid_interp_cpu, vol, points, sizes);
  at::Tensor output = vol.new_empty({sizes.B, sizes.Np, sizes.C});
  if (output.numel() == 0) return output;
  AT_DISPATCH_FLOATING_TYPES(vol.scalar_type(), "grid_interp_forward_cpu", [&] {
    interpolate_points(vol.data_ptr<scalar_t>(), points.data_ptr<scalar_t>(), output.data_ptr<scalar_t>(), sizes,
                       padding, nearest);
  });
  return output;
}
