// Host steps shared by the CPU and device forms: the scan of the per-row
// counts and the allocation of the outputs. Both run on the volume's device.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>

#include <cstdint>
#include <vector>

#include "row_walk.h"

namespace mesh_rows {

struct MeshLayout {
  at::Tensor sums;  // inclusive running sums of the counts over the rows
  int64_t vertices;
  int64_t triangles;
};

// counts: [COUNT_FIELDS, rows] int64 with rows >= 1.
inline MeshLayout scan_counts(const at::Tensor& counts) {
  at::Tensor sums = at::empty_like(counts);
  for (int64_t f = 0; f < COUNT_FIELDS; ++f) {
    at::Tensor field_sums = sums[f];
    at::cumsum_out(field_sums, counts[f], 0);
  }
  const at::Tensor totals = sums.select(1, sums.size(1) - 1).cpu().contiguous();
  const int64_t* total = totals.data_ptr<int64_t>();
  return {sums, total[X_VERTICES] + total[Y_VERTICES] + total[Z_VERTICES], total[TRIANGLES]};
}

// [vertices [V, 3] of volume's dtype, faces [F, 3] int64, keys [V or 0] int64,
// normals [V or 0, 3] of volume's dtype].
inline std::vector<at::Tensor> allocate_mesh(const at::Tensor& volume, int64_t vertices, int64_t triangles,
                                             bool edge_keys, bool normals) {
  const auto index_options = volume.options().dtype(at::kLong);
  return {at::empty({vertices, 3}, volume.options()), at::empty({triangles, 3}, index_options),
          at::empty({edge_keys ? vertices : 0}, index_options), at::empty({normals ? vertices : 0, 3}, volume.options())};
}

// Whether the block's core holds a cell.
inline bool has_cells(const at::Tensor& volume, const BlockPlacement& block) {
  for (int a = 0; a < 3; ++a) {
    if (block.core_begin[a] >= block.core_end[a]) return false;
  }
  return volume.size(0) >= 2 && volume.size(1) >= 2 && volume.size(2) >= 2;
}

}  // namespace mesh_rows
