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
    for (int c = 0; c < 8; ++c) corners[c] = at(x + corner(c, 0), y + corner(c, 1), z + corner(c, 2));
  }
  TESSAVOX_HOST_DEVICE bool has_cell(int64_t x, int64_t y, int64_t z) const {
    return x + 1 < nx && y + 1 < ny && z + 1 < nz;
  }
  TESSAVOX_HOST_DEVICE int64_t rows() const { return nz * ny; }
};

// The vertex of each slot of each sample: its number within its row (-1:
// none), and each row's first number.
struct SlotNumbers {
  int32_t* local;
  const int64_t* row_first;
  int slots;
  int64_t nx, ny;
  TESSAVOX_HOST_DEVICE int32_t& at(int64_t x, int64_t y, int64_t z, int s) const {
    return local[((z * ny + y) * nx + x) * slots + s];
  }
  TESSAVOX_HOST_DEVICE int64_t vertex(int64_t x, int64_t y, int64_t z, int s) const {
    return row_first[z * ny + y] + at(x, y, z, s);
  }
};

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

// Numbers the vertices of row `row` in `numbers` and returns their count.
template <typename Bits>
TESSAVOX_HOST_DEVICE int64_t number_row(const LabelVolume<Bits>& v, Method method, int64_t row,
                                        const SlotNumbers& numbers) {
  const int64_t z = row / v.ny, y = row % v.ny;
  int32_t count = 0;
  for (int64_t x = 0; x < v.nx; ++x) {
    for (int s = 0; s < numbers.slots; ++s) numbers.at(x, y, z, s) = slot_used(v, method, x, y, z, s) ? count++ : -1;
  }
  return count;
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
  const SlotNumbers* numbers;
  int64_t x, y, z;
  TESSAVOX_HOST_DEVICE int64_t operator()(const int p[3]) const {
    if (numbers == nullptr) return 0;
    return numbers->vertex(x + (p[0] == 2), y + (p[1] == 2), z + (p[2] == 2), slot_of(p));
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

// Gives triangle(...) the faces of row `row`: of its cells (marching cubes)
// or of the edges from its samples (surface nets). `numbers` is null when
// only counting.
template <typename Bits, typename Triangle>
TESSAVOX_HOST_DEVICE void row_faces(const LabelVolume<Bits>& v, Method method, Bits background, const int8_t* cases,
                                    int64_t row, const SlotNumbers* numbers, Triangle& triangle) {
  const int64_t z = row / v.ny, y = row % v.ny;
  if (method == Method::marching_cubes) {
    if (y + 1 >= v.ny || z + 1 >= v.nz) return;
    for (int64_t x = 0; x + 1 < v.nx; ++x) {
      Bits corners[8];
      v.cell(x, y, z, corners);
      CellVertices vertex{numbers, x, y, z};
      marching_cubes_cell(corners, background, cases, vertex, triangle);
    }
    return;
  }
  const int64_t n[3] = {v.nx, v.ny, v.nz};
  for (int64_t x = 0; x < v.nx; ++x) {
    const int64_t p[3] = {x, y, z};
    const Bits here = v.at(x, y, z);
    for (int a = 0; a < 3; ++a) {
      int64_t cells[4][3];
      if (!quad_cells(n, p, a, cells)) continue;
      const Bits there = v.at(x + (a == 0), y + (a == 1), z + (a == 2));
      if (there == here) continue;
      int64_t q[4] = {0, 0, 0, 0};
      if (numbers != nullptr) {
        for (int i = 0; i < 4; ++i) q[i] = numbers->vertex(cells[i][0], cells[i][1], cells[i][2], 0);
      }
      triangle(q[0], q[1], q[2], here, there);
      triangle(q[0], q[2], q[3], here, there);
    }
  }
}

// Writes the positions (x, y, z, sample units) of the vertices of row `row`.
template <typename Bits>
TESSAVOX_HOST_DEVICE void write_row_vertices(const LabelVolume<Bits>& v, Method method, int64_t row,
                                             const SlotNumbers& numbers, float* positions) {
  const int64_t z = row / v.ny, y = row % v.ny;
  for (int64_t x = 0; x < v.nx; ++x) {
    for (int s = 0; s < numbers.slots; ++s) {
      if (numbers.at(x, y, z, s) < 0) continue;
      float* p = positions + 3 * numbers.vertex(x, y, z, s);
      const int64_t sample[3] = {x, y, z};
      for (int a = 0; a < 3; ++a) {
        const int offset = method == Method::surface_nets ? 1 : slot_offset(s, a);
        p[a] = static_cast<float>(sample[a]) + 0.5f * static_cast<float>(offset);
      }
    }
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
// vertex moves half way toward the mean of its face neighbours whose shared
// cell face holds every label of its own cell (so a wall vertex follows its
// wall, a junction vertex its junction line), and stays inside its cell.
template <typename Bits>
TESSAVOX_HOST_DEVICE void smooth_row(const LabelVolume<Bits>& v, int64_t row, const SlotNumbers& numbers,
                                     const float* from, float* to) {
  const int64_t z = row / v.ny, y = row % v.ny;
  for (int64_t x = 0; x < v.nx; ++x) {
    if (numbers.at(x, y, z, 0) < 0) continue;
    Bits corners[8];
    v.cell(x, y, z, corners);
    const int64_t self = numbers.vertex(x, y, z, 0);
    float sum[3] = {0.0f, 0.0f, 0.0f};
    int neighbours = 0;
    for (int f = 0; f < 6; ++f) {
      int64_t c[3] = {x, y, z};
      c[f / 2] += f % 2 ? 1 : -1;
      if (c[f / 2] < 0 || !v.has_cell(c[0], c[1], c[2]) || numbers.at(c[0], c[1], c[2], 0) < 0) continue;
      bool holds_all = true;
      for (int i = 0; i < 8; ++i) {
        bool found = false;
        for (int k = 0; k < 4; ++k) found = found || corners[face_corner(f, k)] == corners[i];
        holds_all = holds_all && found;
      }
      if (!holds_all) continue;
      const int64_t other = numbers.vertex(c[0], c[1], c[2], 0);
      for (int a = 0; a < 3; ++a) sum[a] += from[3 * other + a];
      ++neighbours;
    }
    const int64_t low[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
      float p = from[3 * self + a];
      if (neighbours) p = p + unfused_product(0.5f, sum[a] / static_cast<float>(neighbours) - p);
      const float lowest = static_cast<float>(low[a]);
      to[3 * self + a] = p < lowest ? lowest : (p > lowest + 1.0f ? lowest + 1.0f : p);
    }
  }
}

}  // namespace label_cells
