// Grid interpolation on the CPU. The default options, float32 with border
// padding and the trilinear blend, run the exact grid_interp_cpu on each grid
// of the batch, on slices of the points split among the threads; the others
// run one loop over the points, split among the threads, each point's row
// written by one thread.
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>

#include <algorithm>

#include "../../checks.h"
#include "../fault_in.h"
#include "exact_by_grid.h"
#include "grid_interp.h"

at::Tensor grid_interp_cpu(at::Tensor vol, at::Tensor points);

namespace {

constexpr int64_t POINTS_GRAIN = 2048;
// grid_interp_cpu serves points in chunks of at most 2^17, each sorted by
// grid row where it holds at least 4 points per row of the grid.
constexpr int64_t EXACT_CHUNK_POINTS = int64_t{1} << 17;
constexpr int64_t EXACT_SORT_POINTS_PER_ROW = 4;
// Points of a slice for the exact forward, at least: its values wait in a
// block that stays in cache until they are copied to the output.
constexpr int64_t EXACT_SLICE_MIN_POINTS = int64_t{1} << 15;

// The points of a slice: few, so that the values copied to the output come
// from cache, yet enough that a slice is sorted by grid row where the whole
// would be.
int64_t exact_slice_points(const BatchSizes& sizes) {
  const int64_t sorted = EXACT_SORT_POINTS_PER_ROW * sizes.Nz * sizes.Ny;
  return std::min(EXACT_CHUNK_POINTS, std::max(EXACT_SLICE_MIN_POINTS, sorted));
}

// grid_interp_cpu on slices of the points of each grid, split among the
// threads. Each point's value is computed on its own, whatever the points
// beside it, so the slices change no bit.
at::Tensor exact_forward_in_slices(const at::Tensor& vol, const at::Tensor& points, const BatchSizes& sizes) {
  const int64_t Np = sizes.Np, slice_points = exact_slice_points(sizes);
  if (at::get_num_threads() == 1 || sizes.B * Np <= slice_points) {
    return exact_forward_by_grid(&grid_interp_cpu, vol, points, sizes);
  }
  at::Tensor output = vol.new_empty({sizes.B, Np, sizes.C});
  at::parallel_for(0, sizes.B * Np, slice_points, [&](int64_t begin, int64_t end) {
    for (int64_t first = begin; first < end;) {
      const int64_t b = first / Np, offset = first - b * Np;
      const int64_t count = std::min({end - first, (b + 1) * Np - first, slice_points});
      const at::Tensor values = grid_interp_cpu(vol[b], points[b].narrow(0, offset, count));
      at::Tensor rows = output[b].narrow(0, offset, count);
      fault_in(rows.data_ptr(), static_cast<char*>(rows.data_ptr()) + rows.nbytes());
      rows.copy_(values);
      first += count;
    }
  });
  return output;
}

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
  if (runs_exact_forward(vol, padding, nearest)) return exact_forward_in_slices(vol, points, sizes);
  at::Tensor output = vol.new_empty({sizes.B, sizes.Np, sizes.C});
  if (output.numel() == 0) return output;
  AT_DISPATCH_FLOATING_TYPES(vol.scalar_type(), "grid_interp_forward_cpu", [&] {
    interpolate_points(vol.data_ptr<scalar_t>(), points.data_ptr<scalar_t>(), output.data_ptr<scalar_t>(), sizes,
                       padding, nearest);
  });
  return output;
}
