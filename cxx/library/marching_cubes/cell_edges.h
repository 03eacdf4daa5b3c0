// The numbering of the mesher's vertices as both walks see it (row_walk.h on
// the device, bit_planes.h on the CPU): a row's first vertex numbers from the
// running counts of the rows, and a cell's vertex on each of its twelve
// edges. Another method's per-cell rule replaces cell_edge_vertices.
#pragma once

#include <cstdint>

#include "../../host_device.h"

namespace mesh_rows {

// Per-row counts, stored as four arrays of one int64 per row: [COUNT_FIELDS, rows].
enum CountField : int64_t { X_VERTICES, Y_VERTICES, Z_VERTICES, TRIANGLES, COUNT_FIELDS };

// Index of the first vertex of row r, from the counts and their inclusive
// running sums over the rows.
TESSAVOX_HOST_DEVICE inline int64_t first_vertex(const int64_t* counts, const int64_t* sums, int64_t rows, int64_t r) {
  int64_t first = 0;
  for (int64_t f = X_VERTICES; f <= Z_VERTICES; ++f) first += sums[f * rows + r] - counts[f * rows + r];
  return first;
}

// The number of the next vertex of each kind of edge around a row of cells,
// whose four sample rows are (k, j), (k + 1, j), (k, j + 1) and (k + 1, j + 1).
struct EdgeVertices {
  int64_t x[4];  // x-edges of the four rows
  int64_t y[2];  // y-edges of rows (k, j) and (k + 1, j)
  int64_t z[2];  // z-edges of rows (k, j) and (k, j + 1)
};

// The numbers at the start of the rows `quad` (their row numbers, in that
// order): within a row come its x-edge vertices, then its y- and z-edge ones.
TESSAVOX_HOST_DEVICE inline EdgeVertices row_first_vertices(const int64_t* counts, const int64_t* sums, int64_t rows,
                                                            const int64_t quad[4]) {
  EdgeVertices first;
  for (int q = 0; q < 4; ++q) first.x[q] = first_vertex(counts, sums, rows, quad[q]);
  for (int q = 0; q < 2; ++q) first.y[q] = first.x[q] + counts[X_VERTICES * rows + quad[q]];
  for (int q = 0; q < 2; ++q) {
    const int64_t r = quad[2 * q];
    first.z[q] = first.x[2 * q] + counts[X_VERTICES * rows + r] + counts[Y_VERTICES * rows + r];
  }
  return first;
}

// The vertex of each edge of a cell, in the edge numbering of the tables.
struct CellEdges {
  int64_t vertex[12];
};

// The cell whose lowest corner is at column i: `at` holds the numbers of the
// first vertices at or after column i, and bit q of `ys` (of `zs`) is set
// when the y-edge (the z-edge) of row q of the quad at column i is crossed,
// so that the edge at column i + 1 has the next number.
TESSAVOX_HOST_DEVICE inline CellEdges cell_edge_vertices(const EdgeVertices& at, unsigned ys, unsigned zs) {
  return {{at.x[0], at.z[0] + (zs & 1), at.x[1], at.z[0], at.x[2], at.z[1] + (zs >> 2 & 1), at.x[3], at.z[1], at.y[0],
           at.y[0] + (ys & 1), at.y[1] + (ys >> 1 & 1), at.y[1]}};
}

// Writes `count` triangles, given by their edges, from the cell's vertex of
// each edge, the second and third corners swapped when `second` is 2, as
// index_t (int64 or int32, which the caller has checked holds every vertex).
template <typename index_t>
TESSAVOX_HOST_DEVICE void write_triangles(const int8_t* edges, int count, const CellEdges& cell, int second,
                                          index_t* faces) {
  for (int t = 0; t < count; ++t) {
    faces[3 * t] = static_cast<index_t>(cell.vertex[edges[3 * t]]);
    faces[3 * t + second] = static_cast<index_t>(cell.vertex[edges[3 * t + 1]]);
    faces[3 * t + 3 - second] = static_cast<index_t>(cell.vertex[edges[3 * t + 2]]);
  }
}

}  // namespace mesh_rows
