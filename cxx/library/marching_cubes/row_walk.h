// The per-row work of marching cubes, shared by the CPU and the device so that
// both compute every vertex with the same expression.
//
// The volume is walked one sample row (k, j) at a time, along x. A row owns
// the grid edges that start at its samples: the x-edge to (i + 1, j, k), the
// y-edge to (i, j + 1, k) and the z-edge to (i, j, k + 1), and it holds the
// cells whose lowest corner lies on it. Each crossed edge gets one vertex,
// interpolated from the edge's lower sample, so neighbouring cells share it.
//
// Two walks per row: count_row counts the row's crossed x-, y- and z-edges and
// the triangles of its cells; after an exclusive scan of those counts over all
// rows, write_row writes the row's vertices and triangles at their final
// places. Vertices are numbered row after row (k, then j), and within a row
// come the x-edge vertices, then the y-edge ones, then the z-edge ones, each
// in increasing x; triangles follow the cells in (k, j, i) order.
//
// Both walks only look at four sample rows, (k, j), (k + 1, j), (k, j + 1)
// and (k + 1, j + 1): the edge numbers a cell needs are running counts of
// crossed edges in those rows, so no per-sample index map is needed. A first
// pass, trim_row, finds where each row's samples change side, so that the
// walks skip the stretches where the four rows stay on one side.
#pragma once

#include <cstdint>

#include "../../host_device.h"
#include "cases.h"
#include "cell_edges.h"

namespace mesh_rows {

// Per-row trims, [TRIM_FIELDS, rows]: 2 * (first crossed x-edge, or nx) + side
// of the first sample, and 2 * (last crossed x-edge + 1, or 0) + side of the
// last sample, a side being 1 for below.
enum TrimField : int64_t { HEAD, TAIL, TRIM_FIELDS };

struct VolumeShape {
  int64_t nz, ny, nx;
  TESSAVOX_HOST_DEVICE int64_t rows() const { return nz * ny; }
};

// Where the volume lies in a whole volume it is a block of, and its core: the
// cells whose lowest corner (k, j, i) lies in [core_begin, core_end) along
// each axis give triangles, and the edges of those cells alone get vertices.
// Every index is (z, y, x). Samples beyond the core are ghosts, read but not
// meshed, so that blocks which share a face of samples place their shared
// vertices alike. A vertex lies at float(whole-volume index) + t, so that it
// is the whole volume's vertex bit for bit, and its key numbers the edge in
// the whole volume.
struct BlockPlacement {
  int64_t offset[3];      // index of the block's sample [0][0][0] in the whole volume
  int64_t whole_ny, whole_nx;
  int64_t core_begin[3];  // block indices
  int64_t core_end[3];    // at most the block's extent - 1; above core_begin
};

// Which edges of row (k, j) get vertices, and whether its cells give triangles.
struct RowExtent {
  bool any;          // the row holds edges of core cells
  bool y_edges;      // its y-edges are edges of core cells
  bool z_edges;      // its z-edges are
  bool cells;        // its cells lie in the core
  int64_t begin;     // the first column of core cells
  int64_t end;       // the column after the last: x-edges and cells lie below it, y- and z-edges up to it
};

TESSAVOX_HOST_DEVICE inline RowExtent row_extent(const BlockPlacement& block, VolumeShape shape, int64_t row) {
  const int64_t k = row / shape.ny;
  const int64_t j = row % shape.ny;
  const bool z_in = block.core_begin[0] <= k && k <= block.core_end[0];
  const bool y_in = block.core_begin[1] <= j && j <= block.core_end[1];
  const bool y_edges = j < block.core_end[1];
  const bool z_edges = k < block.core_end[0];
  return {z_in && y_in, y_edges, z_edges, y_edges && z_edges, block.core_begin[2], block.core_end[2]};
}

// Flat index in the whole volume of the block's sample (k, j, i).
TESSAVOX_HOST_DEVICE inline int64_t whole_index(const BlockPlacement& block, int64_t k, int64_t j, int64_t i) {
  return ((block.offset[0] + k) * block.whole_ny + block.offset[1] + j) * block.whole_nx + block.offset[2] + i;
}

// The four sample rows of row r. A row beyond the volume is replaced by one
// inside it, so that edges towards it never cross; such a row holds no cells.
template <typename scalar_t>
struct RowQuad {
  const scalar_t* rows[4];  // (k, j), (k + 1, j), (k, j + 1), (k + 1, j + 1)
  int64_t index[4];         // their row numbers
  int64_t nx;
  bool has_cells;
};

template <typename scalar_t>
TESSAVOX_HOST_DEVICE RowQuad<scalar_t> row_quad(const scalar_t* volume, VolumeShape shape, int64_t row) {
  const int64_t k = row / shape.ny;
  const int64_t j = row % shape.ny;
  const int64_t dz = k + 1 < shape.nz ? shape.ny : 0;
  const int64_t dy = j + 1 < shape.ny ? 1 : 0;
  const int64_t index[4] = {row, row + dz, row + dy, row + dz + dy};
  RowQuad<scalar_t> quad{{}, {}, shape.nx, dz != 0 && dy != 0};
  for (int q = 0; q < 4; ++q) {
    quad.index[q] = index[q];
    quad.rows[q] = volume + index[q] * shape.nx;
  }
  return quad;
}

template <typename scalar_t>
TESSAVOX_HOST_DEVICE void trim_row(const scalar_t* volume, VolumeShape shape, int64_t row, scalar_t level,
                                   int64_t* trims) {
  const scalar_t* samples = volume + row * shape.nx;
  const bool head_side = samples[0] < level;
  bool side = head_side;
  int64_t first = shape.nx, end = 0;
  for (int64_t i = 1; i < shape.nx; ++i) {
    const bool below = samples[i] < level;
    if (below != side) {
      if (first == shape.nx) first = i - 1;
      end = i;
    }
    side = below;
  }
  trims[HEAD * shape.rows() + row] = 2 * first + head_side;
  trims[TAIL * shape.rows() + row] = 2 * end + side;
}

// The columns [begin, end) of the quad where anything can cross. Before the
// first crossed x-edge of its rows every row stays on the side of its first
// sample; if those four sides agree, nothing crosses there. The same holds
// after the last crossed x-edge. The span is cut to the columns of the
// block's core.
struct Span {
  int64_t begin, end;
};

template <typename scalar_t>
TESSAVOX_HOST_DEVICE Span walk_span(const RowQuad<scalar_t>& quad, const int64_t* trims, const RowExtent& extent,
                                    int64_t rows) {
  if (!extent.any) return {0, 0};
  int64_t begin = quad.nx, end = 0;
  int64_t head_sides = 0, tail_sides = 0;
  for (int q = 0; q < 4; ++q) {
    const int64_t head = trims[HEAD * rows + quad.index[q]];
    const int64_t tail = trims[TAIL * rows + quad.index[q]];
    begin = head / 2 < begin ? head / 2 : begin;
    end = tail / 2 > end ? tail / 2 : end;
    head_sides += head % 2;
    tail_sides += tail % 2;
  }
  if (head_sides % 4 != 0) begin = 0;
  if (tail_sides % 4 != 0) end = quad.nx;
  // Columns up to extent.end hold edges of core cells.
  begin = begin > extent.begin ? begin : extent.begin;
  end = end < extent.end + 1 ? end : extent.end + 1;
  return {begin, end};
}

// Bit q set when sample i of row q of the quad is below the level. NaN is
// never below.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE unsigned column_code(const RowQuad<scalar_t>& quad, int64_t i, scalar_t level) {
  return static_cast<unsigned>(quad.rows[0][i] < level) | static_cast<unsigned>(quad.rows[1][i] < level) << 1 |
         static_cast<unsigned>(quad.rows[2][i] < level) << 2 | static_cast<unsigned>(quad.rows[3][i] < level) << 3;
}

// The cube index of the cell between the columns at i (corners 0, 3, 4, 7)
// and i + 1 (corners 1, 2, 5, 6).
TESSAVOX_HOST_DEVICE inline unsigned cube_index(unsigned left, unsigned right) {
  return (left & 1) | (right & 1) << 1 | (right >> 1 & 1) << 2 | (left >> 1 & 1) << 3 | (left >> 2 & 1) << 4 |
         (right >> 2 & 1) << 5 | (right >> 3 & 1) << 6 | (left >> 3 & 1) << 7;
}

// A column whose four samples lie on one side, next to an equal column: no
// edge between or along them crosses.
TESSAVOX_HOST_DEVICE inline bool nothing_crosses(unsigned left, unsigned right) {
  return left == right && (left == 0 || left == 15);
}

// Whether the cell whose lowest corner is sample i of row r gives triangles:
// every cell when there is no cell mask ([Nz, Ny, Nx], nonzero to keep).
TESSAVOX_HOST_DEVICE inline bool cell_kept(const uint8_t* cell_mask, int64_t row, int64_t nx, int64_t i) {
  return cell_mask == nullptr || cell_mask[row * nx + i] != 0;
}

// Crossed edges of the column at i, one bit per row of the quad.
TESSAVOX_HOST_DEVICE inline unsigned x_crossings(unsigned left, unsigned right) { return left ^ right; }
// Bit 0: the y-edge of row (k, j); bit 1: that of row (k + 1, j).
TESSAVOX_HOST_DEVICE inline unsigned y_crossings(unsigned left) { return (left ^ left >> 2) & 3; }
// Bit 0: the z-edge of row (k, j); bit 2: that of row (k, j + 1).
TESSAVOX_HOST_DEVICE inline unsigned z_crossings(unsigned left) { return (left ^ left >> 1) & 5; }

// Where the level lies between the samples of a crossed edge, as a fraction
// of the edge from its lower sample. It is 0 or 1 when the level equals a
// sample; when it is not a number (a NaN sample, or two infinite ones) the
// vertex goes to the middle of the edge. There is no product here, so no
// compiler can fuse anything into it.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE scalar_t crossing_weight(scalar_t lower, scalar_t upper, scalar_t level) {
  const scalar_t t = (level - lower) / (upper - lower);
  return t == t ? t : scalar_t(0.5);
}

template <typename scalar_t>
TESSAVOX_HOST_DEVICE void count_row(const scalar_t* volume, VolumeShape shape, int64_t row, scalar_t level,
                                    const int8_t* cases, const uint8_t* cell_mask, const BlockPlacement& block,
                                    const int64_t* trims, int64_t* counts) {
  const RowQuad<scalar_t> quad = row_quad(volume, shape, row);
  const RowExtent extent = row_extent(block, shape, row);
  const Span span = walk_span(quad, trims, extent, shape.rows());
  const bool cells = extent.cells && quad.has_cells;
  int64_t x = 0, y = 0, z = 0, triangles = 0;
  unsigned left = span.begin < span.end ? column_code(quad, span.begin, level) : 0;
  for (int64_t i = span.begin; i < span.end; ++i) {
    const unsigned right = i + 1 < quad.nx ? column_code(quad, i + 1, level) : left;
    if (!nothing_crosses(left, right)) {
      const bool before_end = i < extent.end;
      x += before_end && (x_crossings(left, right) & 1);
      y += extent.y_edges && (y_crossings(left) & 1);
      z += extent.z_edges && (z_crossings(left) & 1);
      if (cells && before_end && cell_kept(cell_mask, row, quad.nx, i)) {
        triangles += case_triangles(cases, cube_index(left, right));
      }
    }
    left = right;
  }
  const int64_t rows = shape.rows();
  counts[X_VERTICES * rows + row] = x;
  counts[Y_VERTICES * rows + row] = y;
  counts[Z_VERTICES * rows + row] = z;
  counts[TRIANGLES * rows + row] = triangles;
}

// index_t: the faces' dtype, int64_t or int32_t.
template <typename index_t>
struct MeshOutput {
  index_t* faces;      // [F, 3]
  int64_t* edge_keys;  // [V]: 3 * (flat index of the lower sample) + axis, or null
  bool flip;           // wind every triangle the other way
};

template <typename scalar_t, typename index_t>
TESSAVOX_HOST_DEVICE void write_vertex(scalar_t* vertices, const MeshOutput<index_t>& out, int64_t v, scalar_t x,
                                       scalar_t y, scalar_t z, int64_t key) {
  vertices[3 * v] = x;
  vertices[3 * v + 1] = y;
  vertices[3 * v + 2] = z;
  if (out.edge_keys) out.edge_keys[v] = key;
}

template <typename scalar_t, typename index_t>
TESSAVOX_HOST_DEVICE void write_row(const scalar_t* volume, VolumeShape shape, int64_t row, scalar_t level,
                                    const int8_t* cases, const uint8_t* cell_mask, const BlockPlacement& block,
                                    const int64_t* trims, const int64_t* counts, const int64_t* sums,
                                    scalar_t* vertices, const MeshOutput<index_t>& out) {
  const RowQuad<scalar_t> quad = row_quad(volume, shape, row);
  const int64_t rows = shape.rows();
  const RowExtent extent = row_extent(block, shape, row);
  const Span span = walk_span(quad, trims, extent, rows);
  const bool cells = extent.cells && quad.has_cells;
  if (span.begin >= span.end) return;
  // The next vertex of each kind.
  EdgeVertices next = row_first_vertices(counts, sums, rows, quad.index);
  int64_t triangle = sums[TRIANGLES * rows + row] - counts[TRIANGLES * rows + row];

  // Whole-volume indices converted once, so that x + t, y + t and z + t are
  // the whole volume's sums.
  const int64_t k = row / shape.ny, j = row % shape.ny;
  const scalar_t y = static_cast<scalar_t>(block.offset[1] + j);
  const scalar_t z = static_cast<scalar_t>(block.offset[0] + k);
  const scalar_t* samples = quad.rows[0];
  const int64_t first_key = 3 * whole_index(block, k, j, 0);
  unsigned left = column_code(quad, span.begin, level);
  for (int64_t i = span.begin; i < span.end; ++i) {
    const unsigned right = i + 1 < quad.nx ? column_code(quad, i + 1, level) : left;
    if (nothing_crosses(left, right)) {
      left = right;
      continue;
    }
    // Edges that are no core cell's get no vertex; no core cell needs their
    // running counts either.
    const bool before_end = i < extent.end;
    const unsigned xs = before_end ? x_crossings(left, right) : 0;
    const unsigned ys = extent.y_edges ? y_crossings(left) : 0;
    const unsigned zs = extent.z_edges ? z_crossings(left) : 0;
    const scalar_t x = static_cast<scalar_t>(block.offset[2] + i);
    if (xs & 1) {
      const scalar_t t = crossing_weight(samples[i], samples[i + 1], level);
      write_vertex(vertices, out, next.x[0], x + t, y, z, first_key + 3 * i);
    }
    if (ys & 1) {
      const scalar_t t = crossing_weight(samples[i], quad.rows[2][i], level);
      write_vertex(vertices, out, next.y[0], x, y + t, z, first_key + 3 * i + 1);
    }
    if (zs & 1) {
      const scalar_t t = crossing_weight(samples[i], quad.rows[1][i], level);
      write_vertex(vertices, out, next.z[0], x, y, z + t, first_key + 3 * i + 2);
    }
    if (cells && before_end && cell_kept(cell_mask, row, quad.nx, i)) {
      const unsigned cube = cube_index(left, right);
      const int triangles = case_triangles(cases, cube);
      if (triangles > 0) {
        write_triangles(case_edges(cases, cube), triangles, cell_edge_vertices(next, ys, zs), out.flip ? 2 : 1,
                        out.faces + 3 * triangle);
        triangle += triangles;
      }
    }
    for (int q = 0; q < 4; ++q) next.x[q] += xs >> q & 1;
    next.y[0] += ys & 1;
    next.y[1] += ys >> 1 & 1;
    next.z[0] += zs & 1;
    next.z[1] += zs >> 2 & 1;
    left = right;
  }
}

}  // namespace mesh_rows
