// Host steps shared by the CPU and device forms: the scan of the per-row
// counts and the allocation of the outputs. Both run on the volume's device.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>

#include <cstdint>
#include <limits>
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

// Faces of index_dtype can number the vertices.
inline void check_vertices_fit(int64_t vertices, at::ScalarType index_dtype) {
  TORCH_CHECK(index_dtype != at::kInt || vertices - 1 <= std::numeric_limits<int32_t>::max(), "a mesh of ", vertices,
              " vertices does not fit index_dtype=torch.int32 (at most 2147483648 vertices): use torch.int64");
}

// [vertices [V, 3] of volume's dtype, faces [F, 3] of index_dtype, keys
// [V or 0] int64, normals [V or 0, 3] of volume's dtype]. Refuses faces of
// index_dtype that cannot number the vertices.
inline std::vector<at::Tensor> allocate_mesh(const at::Tensor& volume, int64_t vertices, int64_t triangles,
                                             bool edge_keys, bool normals, at::ScalarType index_dtype) {
  check_vertices_fit(vertices, index_dtype);
  const auto key_options = volume.options().dtype(at::kLong);
  return {at::empty({vertices, 3}, volume.options()), at::empty({triangles, 3}, volume.options().dtype(index_dtype)),
          at::empty({edge_keys ? vertices : 0}, key_options), at::empty({normals ? vertices : 0, 3}, volume.options())};
}

// Whether the block's core holds a cell.
inline bool has_cells(const at::Tensor& volume, const BlockPlacement& block) {
  for (int a = 0; a < 3; ++a) {
    if (block.core_begin[a] >= block.core_end[a]) return false;
  }
  return volume.size(0) >= 2 && volume.size(1) >= 2 && volume.size(2) >= 2;
}

}  // namespace mesh_rows
