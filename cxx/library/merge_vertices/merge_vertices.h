// Vertices of a marching cubes mesh that meet merged into one. Vertices lie on
// distinct grid edges, so two of them can only meet at a sample, each where
// it rounds (in world units) onto an end of its edge: one pass over the
// vertices finds them, one over the faces points them at the first vertex of
// their position.
#pragma once

#include <ATen/core/Tensor.h>

#include <tuple>

// Args:
//   vertices: contiguous float32 or float64 CPU tensor [V, 3], (x, y, z) in
//     world units.
//   keys: contiguous int64 [V], their edge keys: 3 * the flat index of the
//     edge's lower sample + its axis (0 for x, 1 for y, 2 for z).
//   sample_positions: [nx + ny + nz] of the vertices' dtype, the position of
//     each sample along x, then along y, then along z, rounded as the vertices
//     were; neighbouring samples must not round together.
//   extents: (nx, ny, nz).
// Returns [M, 2] int64: (vertex, first vertex at its position) for each vertex
// that meets an earlier one.
at::Tensor coincident_vertices(const at::Tensor& vertices, const at::Tensor& keys, const at::Tensor& sample_positions,
                               at::IntArrayRef extents);

// Args:
//   faces: contiguous int64 CPU tensor [F, 3] of indices in [0, vertex_count).
//   merged: [M, 2] int64, (vertex, the vertex it becomes), as
//     coincident_vertices returns.
// Returns [faces [F', 3], kept [V'] int64]: the faces pointed at the vertices
// they become, without those that lose a corner that way, numbering only the
// vertices they use, in their order; kept holds those vertices' indices.
std::tuple<at::Tensor, at::Tensor> merge_vertices(const at::Tensor& faces, const at::Tensor& merged, int64_t vertex_count);

#define CHECK_MERGED(merged)                                                                                      \
  TORCH_CHECK((merged).dim() == 2 && (merged).size(1) == 2 && (merged).scalar_type() == at::kLong &&           \
                  (merged).is_contiguous() && (merged).device().is_cpu(),                                         \
              #merged " must be a contiguous int64 CPU tensor [M, 2], got ", (merged).scalar_type(), " ",       \
              (merged).sizes(), " on ", (merged).device())
