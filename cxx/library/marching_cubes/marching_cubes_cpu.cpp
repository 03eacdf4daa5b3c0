// Marching cubes on the CPU: the rows of each z-slab are trimmed, counted,
// then written, by torch's intra-op threads. Every row's output has a place fixed
// by the scan of the counts, so the result does not depend on the threads.
#include <ATen/Parallel.h>

#include <algorithm>

#include "../../checks.h"
#include "marching_cubes.h"
#include "mesh_layout.h"
#include "row_walk.h"

namespace {

using namespace mesh_rows;

constexpr CaseTable CASES = make_case_table();
// Samples below which a slab is not worth its own thread.
constexpr int64_t SAMPLES_PER_TASK = 1 << 16;
// Progress reports per pass, when a callback asks for them.
constexpr int64_t PROGRESS_STEPS = 32;

// Runs slab(k0, k1) over the z-slices in parallel, reporting progress after
// each group of slices on the calling thread.
template <typename Slab>
void for_each_slab(int64_t nz, int64_t slice_samples, int64_t pass, const std::optional<Progress>& progress,
                   const Slab& slab) {
  const int64_t grain = std::max<int64_t>(1, SAMPLES_PER_TASK / std::max<int64_t>(1, slice_samples));
  const int64_t step = progress ? std::max<int64_t>(1, (nz + PROGRESS_STEPS - 1) / PROGRESS_STEPS) : nz;
  for (int64_t k0 = 0; k0 < nz; k0 += step) {
    const int64_t k1 = std::min(nz, k0 + step);
    at::parallel_for(k0, k1, grain, slab);
    if (progress) (*progress)(pass * nz + k1, 2 * nz);
  }
}

template <typename scalar_t>
std::vector<at::Tensor> extract(const at::Tensor& volume, double level_value, bool flip, bool edge_keys,
                                const uint8_t* cell_mask, const BlockPlacement& block,
                                const std::optional<Progress>& progress) {
  const VolumeShape shape{volume.size(0), volume.size(1), volume.size(2)};
  const scalar_t level = static_cast<scalar_t>(level_value);
  const scalar_t* samples = volume.data_ptr<scalar_t>();
  const int64_t slice = shape.ny * shape.nx;

  at::Tensor trims = at::empty({TRIM_FIELDS, shape.rows()}, volume.options().dtype(at::kLong));
  int64_t* trim_data = trims.data_ptr<int64_t>();
  at::parallel_for(0, shape.rows(), std::max<int64_t>(1, SAMPLES_PER_TASK / shape.nx), [&](int64_t r0, int64_t r1) {
    for (int64_t row = r0; row < r1; ++row) trim_row(samples, shape, row, level, trim_data);
  });
  at::Tensor counts = at::empty({COUNT_FIELDS, shape.rows()}, volume.options().dtype(at::kLong));
  int64_t* count_data = counts.data_ptr<int64_t>();
  for_each_slab(shape.nz, slice, 0, progress, [&](int64_t k0, int64_t k1) {
    for (int64_t row = k0 * shape.ny; row < k1 * shape.ny; ++row) {
      count_row(samples, shape, row, level, CASES.entries, cell_mask, block, trim_data, count_data);
    }
  });

  const MeshLayout layout = scan_counts(counts);
  std::vector<at::Tensor> mesh = allocate_mesh(volume, layout.vertices, layout.triangles, edge_keys);
  const MeshOutput out{mesh[1].data_ptr<int64_t>(), edge_keys ? mesh[2].data_ptr<int64_t>() : nullptr, flip};
  scalar_t* vertices = mesh[0].data_ptr<scalar_t>();
  const int64_t* sums = layout.sums.data_ptr<int64_t>();
  for_each_slab(shape.nz, slice, 1, progress, [&](int64_t k0, int64_t k1) {
    for (int64_t row = k0 * shape.ny; row < k1 * shape.ny; ++row) {
      write_row(samples, shape, row, level, CASES.entries, cell_mask, block, trim_data, count_data, sums, vertices,
                out);
    }
  });
  return mesh;
}

}  // namespace

std::vector<at::Tensor> marching_cubes_cpu(const at::Tensor& volume, double level, bool flip, bool edge_keys,
                                           const std::optional<at::Tensor>& cell_mask,
                                           const std::optional<Progress>& progress,
                                           const std::optional<BlockPlacement>& block) {
  CHECK_CPU(volume);
  CHECK_VOLUME_SHAPE(volume);
  CHECK_VOLUME_DTYPE(volume);
  CHECK_VOLUME_CONTIGUOUS(volume);
  if (cell_mask) CHECK_CELL_MASK(*cell_mask, volume);
  if (!has_cells(volume, block)) return allocate_mesh(volume, 0, 0, edge_keys);
  const uint8_t* cells = cell_mask ? cell_mask->data_ptr<uint8_t>() : nullptr;
  const BlockPlacement placement = placement_or_whole(volume, block);
  return AT_DISPATCH_FLOATING_TYPES(volume.scalar_type(), "marching_cubes_cpu", [&] {
    return extract<scalar_t>(volume, level, flip, edge_keys, cells, placement, progress);
  });
}
