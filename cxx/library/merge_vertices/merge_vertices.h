// Vertices of a marching cubes mesh that meet merged into one. Vertices lie on
// distinct grid edges, so two of them can only meet at a sample, each where
// it rounds (in world units) onto an end of its edge: one pass over the
// vertices finds them, one over the faces points them at the first vertex of
// their position, in place, and the vertices that go are removed in place.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <tuple>

#include "../checks.h"

// Args:
//   vertices: contiguous float32 or float64 CPU tensor [V, 3], (x, y, z) in
//     world units.
//   grid_vertices: the same vertices in sample units, as the mesher places
//     them, each on an edge of the grid: [V, 3] of the same dtype.
//   sample_positions: [nx + ny + nz] of the vertices' dtype, the position of
//     each sample along x, then along y, then along z, rounded as the vertices
//     were; neighbouring samples must not round together.
//   extents: (nx, ny, nz).
// Returns [M, 2] int64: (vertex, first vertex at its position) for each vertex
// that meets an earlier one, by position, then vertex.
at::Tensor coincident_vertices(const at::Tensor& vertices, const at::Tensor& grid_vertices,
                               const at::Tensor& sample_positions, at::IntArrayRef extents);

// Points the faces at the vertices they become, drops those that lose a
// corner that way and numbers the vertices left in their order, in place:
// the first faces_left rows of faces hold the result, the rows after them
// are left over. The vertices removed are those that move and those whose
// every face collapses; a vertex that no face used to begin with keeps its
// place (a mesh of the mesher uses every vertex). A refused face may leave
// the blocks of faces before it merged.
// Args:
//   faces: contiguous int64 or int32 CPU tensor [F, 3] of indices in
//     [0, vertex_count).
//   merged: [M, 2] int64, (vertex, the vertex it becomes), as
//     coincident_vertices returns.
// Returns [faces_left [] int64, removed [R] int64]: the count of the faces
// kept, and the vertices removed, ascending.
std::tuple<at::Tensor, at::Tensor> merge_vertices_(at::Tensor& faces, const at::Tensor& merged, int64_t vertex_count);

// Removes the rows `removed` (ascending, distinct) of a contiguous CPU tensor
// in place, moving the rows after each up: its first size(0) - R rows hold
// the rows left, in their order.
void remove_rows_(at::Tensor& rows, const at::Tensor& removed);

inline void check_merge_faces(const at::Tensor& faces) {
  check_dims(faces, "faces", 2, "[F, 3]");
  check_size(faces, "faces", 1, 3, "[F, 3]");
  check_index_dtype_of(faces, "faces");
  check_contiguous(faces, "faces");
  check_cpu(faces, "faces");
}

inline void check_merged(const at::Tensor& merged) { check_index_table(merged, "merged", 2, "[M, 2]"); }
