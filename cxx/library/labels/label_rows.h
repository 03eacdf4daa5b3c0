// The label mesher's work on one row of samples (z, y), for the CPU pass and
// the device kernels alike: numbering the vertices of the row's slots,
// counting and writing its faces, writing its vertices and smoothing them.
// Vertices are numbered in the order of their row, sample and slot, faces in
// the order of their row, so any split of the rows among threads gives the
// same mesh.
#pragma once

#include <cstdint>

#include "../../host_device.h"
#include "label_cells.h"

namespace label_cells {

template <typename Bits>
struct LabelVolume {
  const Bits* data;
  int64_t nx, ny, nz;
  TESSAVOX_HOST_DEVICE Bits at(int64_t x, int64_t y, int64_t z) const { return data[(z * ny + y) * nx + x]; }
  TESSAVOX_HOST_DEVICE void cell(int64_t x, int64_t y, int64_t z, Bits corners[8]) const {
    const Bits* low = data + (z * ny + y) * nx + x;
    const int64_t plane = nx * ny;
    corners[0] = low[0];
    corners[1] = low[1];
    corners[2] = low[plane + 1];
    corners[3] = low[plane];
    corners[4] = low[nx];
    corners[5] = low[nx + 1];
    corners[6] = low[plane + nx + 1];
    corners[7] = low[plane + nx];
  }
  TESSAVOX_HOST_DEVICE bool has_cell(int64_t x, int64_t y, int64_t z) const {
    return x + 1 < nx && y + 1 < ny && z + 1 < nz;
  }
  TESSAVOX_HOST_DEVICE int64_t rows() const { return nz * ny; }
};

// The number of set bits of the low byte of `mask` (a branch-free count).
TESSAVOX_HOST_DEVICE inline int byte_bits(unsigned mask) {
  mask &= 0xFFu;
  mask = mask - ((mask >> 1) & 0x55u);
  mask = (mask & 0x33u) + ((mask >> 2) & 0x33u);
  return static_cast<int>((mask + (mask >> 4)) & 0x0Fu);
}

// The number of set bits of `mask` below bit `slot` (at most 8).
TESSAVOX_HOST_DEVICE inline int bits_below(unsigned mask, int slot) { return byte_bits(mask & ((1u << slot) - 1u)); }

// The number of vertices a sample's slot bits hold (bit 7 is not a slot).
TESSAVOX_HOST_DEVICE inline int slot_count(unsigned mask) { return bits_below(mask, MC_SLOTS); }

// The vertices of each sample: bit s of `used` is set when slot s holds one;
// `row_first` is each row's first vertex number. A sample's own number is its
// row's first plus the vertices before it in the row, which the walks along
// a row count as they go (RowCursor): one byte per sample in memory.
struct SlotNumbers {
  uint8_t* used;
  const int64_t* row_first;
  int64_t nx, ny;
  TESSAVOX_HOST_DEVICE int64_t sample(int64_t x, int64_t y, int64_t z) const { return (z * ny + y) * nx + x; }
};

// The vertex numbers of one row's samples as a walk along x reaches them:
// `next` is the number of the first vertex at the walk's column x.
struct RowCursor {
  const uint8_t* used;
  int64_t next;
  // The vertex of slot s at column x + dx, dx in [-1, 1].
  TESSAVOX_HOST_DEVICE int64_t vertex(int64_t x, int dx, int s) const {
    if (dx < 0) return next - slot_count(used[x - 1]) + bits_below(used[x - 1], s);
    if (dx > 0) return next + slot_count(used[x]) + bits_below(used[x + 1], s);
    return next + bits_below(used[x], s);
  }
  TESSAVOX_HOST_DEVICE void step(int64_t x) { next += slot_count(used[x]); }
};

// Cursors on the rows (z + dz, y + dy) around row (z, y), dy and dz in
// [-1, 1]: those of `wanted` (bit 3 * (dz + 1) + (dy + 1)) inside the volume.
struct RowCursors {
  RowCursor rows[9];
  unsigned live;
  TESSAVOX_HOST_DEVICE RowCursors(const SlotNumbers& numbers, int64_t y, int64_t z, int64_t nz, unsigned wanted)
      : live(0) {
    for (int i = 0; i < 9; ++i) {
      const int64_t ry = y + i % 3 - 1, rz = z + i / 3 - 1;
      rows[i] = {nullptr, 0};
      if (!((wanted >> i) & 1) || ry < 0 || ry >= numbers.ny || rz < 0 || rz >= nz) continue;
      rows[i] = {numbers.used + numbers.sample(0, ry, rz), numbers.row_first[rz * numbers.ny + ry]};
      live |= 1u << i;
    }
  }
  TESSAVOX_HOST_DEVICE int64_t vertex(int64_t x, int dx, int dy, int dz, int s) const {
    return rows[3 * (dz + 1) + dy + 1].vertex(x, dx, s);
  }
  TESSAVOX_HOST_DEVICE unsigned used(int64_t x, int dx, int dy, int dz) const {
    return rows[3 * (dz + 1) + dy + 1].used[x + dx];
  }
  TESSAVOX_HOST_DEVICE void step(int64_t x) {
    for (int i = 0; i < 9; ++i) {
      if ((live >> i) & 1) rows[i].step(x);
    }
  }
};

// The rows each walk reads: a marching cubes cell's (dy, dz in [0, 1]), a
// surface nets quad's (in [-1, 0]), and a smoothed vertex's face neighbours'.
constexpr unsigned CELL_ROWS = 1u << 4 | 1u << 5 | 1u << 7 | 1u << 8;
constexpr unsigned QUAD_ROWS = 1u << 0 | 1u << 1 | 1u << 3 | 1u << 4;
constexpr unsigned NEIGHBOUR_ROWS = 1u << 1 | 1u << 3 | 1u << 4 | 1u << 5 | 1u << 7;

// Offsets of each marching cubes slot's vertex from its sample, doubled.
TESSAVOX_HOST_DEVICE inline int slot_offset(int slot, int axis) {
  constexpr int OFFSET[MC_SLOTS][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
  return OFFSET[slot][axis];
}

// Whether a face of four samples (cyclic) from (x, y, z) along axes u and w
// lies inside the volume and has a centre vertex.
template <typename Bits>
TESSAVOX_HOST_DEVICE bool face_centre_at(const LabelVolume<Bits>& v, int64_t x, int64_t y, int64_t z, int u, int w) {
  const int64_t p[3] = {x, y, z}, n[3] = {v.nx, v.ny, v.nz};
  if (p[u] + 1 >= n[u] || p[w] + 1 >= n[w]) return false;
  const int64_t du[3] = {u == 0, u == 1, u == 2}, dw[3] = {w == 0, w == 1, w == 2};
  const Bits face[4] = {v.at(x, y, z), v.at(x + du[0], y + du[1], z + du[2]),
                        v.at(x + du[0] + dw[0], y + du[1] + dw[1], z + du[2] + dw[2]),
                        v.at(x + dw[0], y + dw[1], z + dw[2])};
  return face_has_centre(face);
}

// Whether a vertex lies in slot s of sample (x, y, z).
template <typename Bits>
TESSAVOX_HOST_DEVICE bool slot_used(const LabelVolume<Bits>& v, Method method, int64_t x, int64_t y, int64_t z,
                                    int s) {
  if (method == Method::surface_nets || s == 6) {
    if (!v.has_cell(x, y, z)) return false;
    Bits corners[8];
    v.cell(x, y, z, corners);
    return distinct_labels(corners, 8) >= (method == Method::surface_nets ? 2 : 3);
  }
  if (s >= 3) return face_centre_at(v, x, y, z, (s - 3 + 1) % 3, (s - 3 + 2) % 3);
  const int64_t p[3] = {x + (s == 0), y + (s == 1), z + (s == 2)}, n[3] = {v.nx, v.ny, v.nz};
  return p[s] < n[s] && v.at(p[0], p[1], p[2]) != v.at(x, y, z);
}

// Bit 7 of a sample's used slots: its cell is whole and holds two labels or
// more, so it gives faces.
constexpr unsigned MIXED_CELL = 1u << 7;

// The slots of a sample at the far border (without a whole cell) that hold
// a vertex, as bits: edge midpoints and face centres of marching cubes.
template <typename Bits>
TESSAVOX_HOST_DEVICE unsigned border_slots(const LabelVolume<Bits>& v, Method method, int64_t x, int64_t y,
                                           int64_t z) {
  unsigned mask = 0;
  if (method == Method::surface_nets) return mask;
  for (int s = 0; s < 6; ++s) mask |= unsigned(slot_used(v, method, x, y, z, s)) << s;
  return mask;
}

// The four cells around the edge from sample p along axis a, in the order
// that winds their quad's normal along +a, or false at the border.
TESSAVOX_HOST_DEVICE inline bool quad_cells(const int64_t n[3], const int64_t p[3], int a, int64_t cells[4][3]) {
  const int u = (a + 1) % 3, w = (a + 2) % 3;
  if (p[a] + 1 >= n[a] || p[u] < 1 || p[u] + 1 >= n[u] || p[w] < 1 || p[w] + 1 >= n[w]) return false;
  const int du[4] = {-1, 0, 0, -1}, dw[4] = {-1, -1, 0, 0};
  for (int q = 0; q < 4; ++q) {
    cells[q][a] = p[a];
    cells[q][u] = p[u] + du[q];
    cells[q][w] = p[w] + dw[q];
  }
  return true;
}

// The sample p where edge e of the cell (x, y, z) starts, and (returned)
// the axis it runs along.
TESSAVOX_HOST_DEVICE inline int edge_start(int e, int64_t x, int64_t y, int64_t z, int64_t p[3]) {
  const int a = edge_corner(e, 0), b = edge_corner(e, 1);
  const int low = corner(a, 0) + corner(a, 1) + corner(a, 2) < corner(b, 0) + corner(b, 1) + corner(b, 2) ? a : b;
  int axis = 0;
  for (int i = 0; i < 3; ++i) axis = corner(a, i) != corner(b, i) ? i : axis;
  p[0] = x + corner(low, 0);
  p[1] = y + corner(low, 1);
  p[2] = z + corner(low, 2);
  return axis;
}

// The surface nets vertices of the mixed cell (x, y, z) that are used, as
// bits of their pieces: a piece's vertex is used by the quad of one of its
// edges, which exists unless the edge lies on the volume's border. Every edge
// of a cell away from the border has its quad.
template <typename Bits>
TESSAVOX_HOST_DEVICE unsigned net_slots(const LabelVolume<Bits>& v, const Bits corners[8], Bits background, int64_t x,
                                        int64_t y, int64_t z) {
  int8_t piece[12];
  const int pieces = net_pieces(corners, background, piece);
  if (x >= 1 && y >= 1 && z >= 1 && x + 2 < v.nx && y + 2 < v.ny && z + 2 < v.nz) return (1u << pieces) - 1u;
  const int64_t n[3] = {v.nx, v.ny, v.nz};
  unsigned mask = 0;
  for (int e = 0; e < 12; ++e) {
    if (piece[e] < 0) continue;
    int64_t p[3], cells[4][3];
    const int axis = edge_start(e, x, y, z, p);
    if (quad_cells(n, p, axis, cells)) mask |= 1u << piece[e];
  }
  return mask;
}

// The slot, in the mixed cell c whose used slots are `used`, of the surface
// nets vertex of the piece that holds the edge from sample p along axis a.
template <typename Bits>
TESSAVOX_HOST_DEVICE int net_slot(const LabelVolume<Bits>& v, Bits background, unsigned used, const int64_t c[3],
                                  const int64_t p[3], int a) {
  // A cell with one vertex used: that piece's (every other one lies on the border).
  if (slot_count(used) == 1) {
    int s = 0;
    while (!((used >> s) & 1)) ++s;
    return s;
  }
  Bits corners[8];
  v.cell(c[0], c[1], c[2], corners);
  int8_t piece[12];
  net_pieces(corners, background, piece);
  const int o[3] = {int(p[0] - c[0]), int(p[1] - c[1]), int(p[2] - c[2])};
  const int start = corner_at(o[0], o[1], o[2]);
  const int end = corner_at(o[0] + (a == 0), o[1] + (a == 1), o[2] + (a == 2));
  return piece[edge_between(start, end)];
}

// The slots of the lowest corner of a mixed cell that hold a vertex, as bits,
// with MIXED_CELL.
template <typename Bits>
TESSAVOX_HOST_DEVICE unsigned mixed_cell_slots(const LabelVolume<Bits>& v, const Bits corners[8], Method method,
                                               Bits background, int64_t x, int64_t y, int64_t z) {
  if (method == Method::surface_nets) return net_slots(v, corners, background, x, y, z) | MIXED_CELL;
  Bits x_face[4], y_face[4], z_face[4];
  for (int i = 0; i < 4; ++i) {
    x_face[i] = corners[face_corner(0, i)];
    y_face[i] = corners[face_corner(2, i)];
    z_face[i] = corners[face_corner(4, i)];
  }
  return unsigned(corners[1] != corners[0]) | unsigned(corners[4] != corners[0]) << 1 |
         unsigned(corners[3] != corners[0]) << 2 | unsigned(face_has_centre(x_face)) << 3 |
         unsigned(face_has_centre(y_face)) << 4 | unsigned(face_has_centre(z_face)) << 5 |
         unsigned(distinct_labels(corners, 8) >= 3) << 6 | MIXED_CELL;
}

// The slot of a vertex at doubled position p in a cell: the odd coordinates
// say whether it is an edge midpoint, a face centre or the cell centre.
TESSAVOX_HOST_DEVICE inline int slot_of(const int p[3]) {
  const int odd = (p[0] & 1) + (p[1] & 1) + (p[2] & 1);
  if (odd == 3) return 6;
  int slot = 0;
  for (int a = 0; a < 3; ++a) {
    if (odd == 1 && (p[a] & 1)) slot = a;
    if (odd == 2 && !(p[a] & 1)) slot = 3 + a;
  }
  return slot;
}

// The vertex numbers of a marching cubes cell; 0 everywhere when counting.
struct CellVertices {
  const RowCursors* rows;
  int64_t x;
  TESSAVOX_HOST_DEVICE int64_t operator()(const int p[3]) const {
    if (rows == nullptr) return 0;
    return rows->vertex(x, p[0] == 2, p[1] == 2, p[2] == 2, slot_of(p));
  }
};

struct CountTriangles {
  int64_t count = 0;
  template <typename Bits>
  TESSAVOX_HOST_DEVICE void operator()(int64_t, int64_t, int64_t, Bits, Bits) {
    ++count;
  }
};

// Writes each triangle with its pair of labels; one that faces away from the
// background is turned around, so that the background lies outside.
template <typename Bits>
struct WriteTriangles {
  int64_t* faces;
  Bits* pairs;
  Bits background;
  TESSAVOX_HOST_DEVICE void operator()(int64_t a, int64_t b, int64_t c, Bits away, Bits into) {
    const bool turn = away == background;
    faces[0] = a;
    faces[1] = turn ? c : b;
    faces[2] = turn ? b : c;
    pairs[0] = turn ? into : away;
    pairs[1] = turn ? away : into;
    faces += 3;
    pairs += 2;
  }
};

// Gives triangle(...) the faces of the mixed cell (x, y, z): its marching
// cubes triangles, or the surface nets quads across the edges from its lowest
// corner. `rows` (CELL_ROWS or QUAD_ROWS at the walk's column x) is null
// when only counting.
template <typename Bits, typename Triangle>
TESSAVOX_HOST_DEVICE void cell_faces(const LabelVolume<Bits>& v, Method method, Bits background, const int8_t* cases,
                                     int64_t x, int64_t y, int64_t z, const Bits corners[8], const RowCursors* rows,
                                     Triangle& triangle) {
  if (method == Method::marching_cubes) {
    CellVertices vertex{rows, x};
    marching_cubes_cell(corners, background, cases, vertex, triangle);
    return;
  }
  const int64_t n[3] = {v.nx, v.ny, v.nz}, p[3] = {x, y, z};
  // The far ends of the edges along x, y and z from the cell's lowest corner.
  const Bits ends[3] = {corners[1], corners[4], corners[3]};
  for (int a = 0; a < 3; ++a) {
    int64_t cells[4][3];
    if (ends[a] == corners[0] || !quad_cells(n, p, a, cells)) continue;
    int64_t q[4] = {0, 0, 0, 0};
    if (rows != nullptr) {
      for (int i = 0; i < 4; ++i) {
        const int dx = int(cells[i][0] - x), dy = int(cells[i][1] - y), dz = int(cells[i][2] - z);
        const int slot = net_slot(v, background, rows->used(x, dx, dy, dz), cells[i], p, a);
        q[i] = rows->vertex(x, dx, dy, dz, slot);
      }
    }
    triangle(q[0], q[1], q[2], corners[0], ends[a]);
    triangle(q[0], q[2], q[3], corners[0], ends[a]);
  }
}

// The number of the vertex at the midpoint of edge e of a cell; the table
// holds its slot and the offsets (dx, dy, dz) of the sample that holds it
// from the cell's lowest corner.
TESSAVOX_HOST_DEVICE inline int64_t edge_vertex(const RowCursors& rows, int64_t x, int e) {
  constexpr int SLOT[12][4] = {{0, 0, 0, 0}, {2, 1, 0, 0}, {0, 0, 0, 1}, {2, 0, 0, 0}, {0, 0, 1, 0}, {2, 1, 1, 0},
                               {0, 0, 1, 1}, {2, 0, 1, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 1}, {1, 0, 0, 1}};
  return rows.vertex(x, SLOT[e][1], SLOT[e][2], SLOT[e][3], SLOT[e][0]);
}

// The triangles of a marching cubes cell of two labels, as
// marching_cubes_cell gives them, with the vertex of each edge looked up
// directly: most cells are of two labels.
template <typename Bits, typename Triangle>
TESSAVOX_HOST_DEVICE void two_label_cell_faces(const Bits corners[8], Bits background, const int8_t* cases,
                                               const RowCursors& rows, int64_t x, Triangle& triangle) {
  Bits joined, rest;
  const unsigned cube = two_label_case(corners, background, joined, rest);
  const int8_t* edges = mesh_rows::case_edges(cases, cube);
  const int count = mesh_rows::case_triangles(cases, cube);
  for (int t = 0; t < count; ++t) {
    const int64_t a = edge_vertex(rows, x, edges[3 * t]), b = edge_vertex(rows, x, edges[3 * t + 1]);
    const int64_t c = edge_vertex(rows, x, edges[3 * t + 2]);
    triangle(a, c, b, joined, rest);
  }
}

// The vertices and faces of one row.
struct RowCounts {
  int64_t vertices, faces;
};

// Numbers the vertices of row `row` in `numbers` and counts its faces.
template <typename Bits>
TESSAVOX_HOST_DEVICE RowCounts count_row(const LabelVolume<Bits>& v, Method method, Bits background,
                                         const int8_t* cases, int64_t row, const SlotNumbers& numbers) {
  const int64_t z = row / v.ny, y = row % v.ny;
  int32_t count = 0;
  CountTriangles triangles;
  for (int64_t x = 0; x < v.nx; ++x) {
    unsigned mask = 0;
    if (!v.has_cell(x, y, z)) {
      mask = border_slots(v, method, x, y, z);
    } else {
      Bits corners[8];
      v.cell(x, y, z, corners);
      if (!all_equal(corners, 8)) {
        mask = mixed_cell_slots(v, corners, method, background, x, y, z);
        // A marching cubes cell of two labels (no centre vertex) has its case's triangles.
        if (method == Method::marching_cubes && !((mask >> 6) & 1)) {
          Bits joined, rest;
          triangles.count += mesh_rows::case_triangles(cases, two_label_case(corners, background, joined, rest));
        } else {
          cell_faces(v, method, background, cases, x, y, z, corners, static_cast<const RowCursors*>(nullptr),
                     triangles);
        }
      }
    }
    numbers.used[numbers.sample(x, y, z)] = static_cast<uint8_t>(mask);
    count += slot_count(mask);
  }
  return {count, triangles.count};
}

// Writes the vertices of row `row` (x, y, z, sample units) and its faces.
template <typename Bits, typename Triangle>
TESSAVOX_HOST_DEVICE void write_row(const LabelVolume<Bits>& v, Method method, Bits background, const int8_t* cases,
                                    int64_t row, const SlotNumbers& numbers, float* positions, Triangle& triangle) {
  const int64_t z = row / v.ny, y = row % v.ny;
  const bool nets = method == Method::surface_nets;
  RowCursors rows(numbers, y, z, v.nz, nets ? QUAD_ROWS : CELL_ROWS);
  const uint8_t* used = numbers.used + numbers.sample(0, y, z);
  for (int64_t x = 0; x < v.nx; ++x) {
    const unsigned mask = used[x];
    const int64_t sample[3] = {x, y, z};
    for (int s = 0; s < (nets ? MOST_PIECES : MC_SLOTS); ++s) {
      if (!((mask >> s) & 1)) continue;
      float* p = positions + 3 * rows.vertex(x, 0, 0, 0, s);
      for (int a = 0; a < 3; ++a) {
        const int offset = nets ? 1 : slot_offset(s, a);
        p[a] = static_cast<float>(sample[a]) + 0.5f * static_cast<float>(offset);
      }
    }
    if (mask & MIXED_CELL) {
      Bits corners[8];
      v.cell(x, y, z, corners);
      // Bit 6, the centre of a marching cubes cell, marks three labels or more.
      if (!nets && !((mask >> 6) & 1)) {
        two_label_cell_faces(corners, background, cases, rows, x, triangle);
      } else {
        cell_faces(v, method, background, cases, x, y, z, corners, &rows, triangle);
      }
    }
    rows.step(x);
  }
}

// a * b rounded on its own: a device compiler would otherwise fuse it with a
// following sum, which the CPU does not.
TESSAVOX_HOST_DEVICE inline float unfused_product(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}

// One pass of constrained smoothing of surface nets over row `row`: each
// vertex moves half way toward the mean of its neighbours across the faces of
// its cell (the vertices, in the cell beyond, of the pieces that hold its own
// piece's edges on that face) where the face holds every label of its piece
// (so a wall vertex follows its wall, a junction vertex its junction line),
// and stays inside its cell.
template <typename Bits>
TESSAVOX_HOST_DEVICE void smooth_row(const LabelVolume<Bits>& v, Bits background, int64_t row,
                                     const SlotNumbers& numbers, const float* from, float* to) {
  const int64_t z = row / v.ny, y = row % v.ny;
  RowCursors rows(numbers, y, z, v.nz, NEIGHBOUR_ROWS);
  for (int64_t x = 0; x < v.nx; x++, rows.step(x - 1)) {
    const unsigned mask = rows.used(x, 0, 0, 0);
    if (slot_count(mask) == 0) continue;
    Bits corners[8];
    v.cell(x, y, z, corners);
    int8_t piece[12];
    const int pieces = net_pieces(corners, background, piece);
    for (int j = 0; j < pieces; ++j) {
      if (!((mask >> j) & 1)) continue;
      // The corners at the ends of the piece's edges hold its labels.
      unsigned ends = 0;
      for (int e = 0; e < 12; ++e) {
        if (piece[e] == j) ends |= 1u << edge_corner(e, 0) | 1u << edge_corner(e, 1);
      }
      float sum[3] = {0.0f, 0.0f, 0.0f};
      int neighbours = 0;
      for (int f = 0; f < 6; ++f) {
        int64_t c[3] = {x, y, z};
        c[f / 2] += f % 2 ? 1 : -1;
        if (c[f / 2] < 0 || !v.has_cell(c[0], c[1], c[2])) continue;
        const int dx = int(c[0] - x), dy = int(c[1] - y), dz = int(c[2] - z);
        const unsigned beyond = rows.used(x, dx, dy, dz);
        bool holds_all = true;
        for (int i = 0; i < 8; ++i) {
          bool found = !((ends >> i) & 1);
          for (int k = 0; k < 4; ++k) found = found || corners[face_corner(f, k)] == corners[i];
          holds_all = holds_all && found;
        }
        if (!holds_all || slot_count(beyond) == 0) continue;
        unsigned seen = 0;
        for (int k = 0; k < 4; ++k) {
          const int e = face_edge(f, k);
          if (piece[e] != j) continue;
          int64_t p[3];
          const int axis = edge_start(e, x, y, z, p);
          const int slot = net_slot(v, background, beyond, c, p, axis);
          if (((seen >> slot) & 1) || !((beyond >> slot) & 1)) continue;
          seen |= 1u << slot;
          const int64_t other = rows.vertex(x, dx, dy, dz, slot);
          for (int a = 0; a < 3; ++a) sum[a] += from[3 * other + a];
          ++neighbours;
        }
      }
      const int64_t self = rows.vertex(x, 0, 0, 0, j);
      const int64_t low[3] = {x, y, z};
      for (int a = 0; a < 3; ++a) {
        float p = from[3 * self + a];
        if (neighbours) p = p + unfused_product(0.5f, sum[a] / static_cast<float>(neighbours) - p);
        const float lowest = static_cast<float>(low[a]);
        to[3 * self + a] = p < lowest ? lowest : (p > lowest + 1.0f ? lowest + 1.0f : p);
      }
    }
  }
}

}  // namespace label_cells
