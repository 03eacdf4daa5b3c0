// Grid interpolation on the CPU. The default options, float32 with border
// padding and the trilinear blend, run the exact grid_interp_cpu on each grid
// of the batch, on runs of the points split among the threads; the others
// run one loop over the points, split among the threads, each point's row
// written by one thread.
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>

#include <algorithm>

#include "../../grid_interp_cpu.h"
#include "exact_by_grid.h"
#include "grid_interp.h"

namespace {

constexpr int64_t POINTS_GRAIN = 2048;
// Points per thread of the exact forward, at least: it sorts them by grid row
// in chunks of 2^17, and a thread's points make its chunks.
constexpr int64_t EXACT_POINTS_GRAIN = int64_t{1} << 16;
// Points per call of the exact forward on a grid that stays in cache, where
// serving them sorted by grid row buys nothing: its scratch, at most 64 bytes
// a point in blocks of at most 64 KiB, then comes from the heap and stays in
// cache, rather than being mapped afresh by each call (the allocator maps
// blocks of 128 KiB and more on their own), which at 2^17 points cost more
// than the interpolation.
constexpr int64_t CACHED_GRID_RUN = 2048;

// grid_interp_cpu's values for each grid of the batch, the points split among
// the threads in runs, each thread writing its runs' rows. Each point's value
// is computed on its own, whatever the points beside it, so the split changes
// no bit. The points of a thread go through the grid in as few chunks as on
// one thread, so the grid is not swept more often.
at::Tensor exact_forward(const at::Tensor& vol, const at::Tensor& points, const BatchSizes& sizes) {
  at::Tensor output = vol.new_empty({sizes.B, sizes.Np, sizes.C});
  if (output.numel() == 0) return output;
  const int64_t Np = sizes.Np, K = sizes.K, plane = static_cast<int64_t>(sizes.Nz) * sizes.Ny * sizes.Nx;
  const int64_t run_limit = sizes.C * plane <= CACHED_GRID_SAMPLES ? CACHED_GRID_RUN : MAX_GRID_INTERP_SIZE;
  const float* grids = vol.data_ptr<float>();
  const float* rows = points.data_ptr<float>();
  float* values = output.data_ptr<float>();
  at::parallel_for(0, sizes.B * Np, EXACT_POINTS_GRAIN, [&](int64_t begin, int64_t end) {
    for (int64_t first = begin; first < end;) {
      const int64_t b = first / Np;
      const int64_t count = std::min({end, (b + 1) * Np, first + run_limit}) - first;
      const GridInterpSizes run{sizes.Nx, sizes.Ny, sizes.Nz, sizes.C, static_cast<int32_t>(count)};
      grid_interp_cpu_into(grids + b * sizes.C * plane, run, rows + first * K, K, values + first * sizes.C);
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
  check_cpu(vol, "vol");
  const BatchSizes sizes = check_grid_interp_args(vol, points, padding);
  if (runs_exact_forward(vol, padding, nearest)) return exact_forward(vol, points, sizes);
  at::Tensor output = vol.new_empty({sizes.B, sizes.Np, sizes.C});
  if (output.numel() == 0) return output;
  AT_DISPATCH_FLOATING_TYPES(vol.scalar_type(), "grid_interp_forward_cpu", [&] {
    interpolate_points(vol.data_ptr<scalar_t>(), points.data_ptr<scalar_t>(), output.data_ptr<scalar_t>(), sizes,
                       padding, nearest);
  });
  return output;
}
