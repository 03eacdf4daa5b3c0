// The label mesher on the CPU: one pass over the volume's planes counts the
// vertices of every sample's slots and the faces of every plane, a running
// sum numbers them, and a second pass writes them. Planes run on as many
// threads as torch uses; the numbering does not depend on how many.
#include "label_surfaces.h"

#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "label_cells.h"

namespace {

using label_cells::CORNER;
using label_cells::Method;

template <typename Bits>
struct Volume {
  const Bits* data;
  int64_t nx, ny, nz;
  Bits at(int64_t x, int64_t y, int64_t z) const { return data[(z * ny + y) * nx + x]; }
  void cell(int64_t x, int64_t y, int64_t z, Bits corners[8]) const {
    for (int c = 0; c < 8; ++c) corners[c] = at(x + CORNER[c][0], y + CORNER[c][1], z + CORNER[c][2]);
  }
  bool has_cell(int64_t x, int64_t y, int64_t z) const { return x + 1 < nx && y + 1 < ny && z + 1 < nz; }
};

// The vertex of each slot of each sample: its number within its plane
// (-1: none), and each plane's first number.
struct Numbering {
  int slots;
  int64_t nx, ny;
  std::vector<int32_t> local;
  std::vector<int64_t> first;
  int32_t& at(int64_t x, int64_t y, int64_t z, int s) { return local[((z * ny + y) * nx + x) * slots + s]; }
  int64_t vertex(int64_t x, int64_t y, int64_t z, int s) const {
    return first[z] + local[((z * ny + y) * nx + x) * slots + s];
  }
};

// Offsets of each slot's vertex from its sample, doubled.
constexpr int MC_SLOT_OFFSET[label_cells::MC_SLOTS][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1},
                                                          {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
constexpr int SN_SLOT_OFFSET[3] = {1, 1, 1};

// Whether a marching cubes vertex lies in slot s of sample (x, y, z).
template <typename Bits>
bool mc_slot_used(const Volume<Bits>& v, int64_t x, int64_t y, int64_t z, int s) {
  const Bits here = v.at(x, y, z);
  switch (s) {
    case 0: return x + 1 < v.nx && v.at(x + 1, y, z) != here;
    case 1: return y + 1 < v.ny && v.at(x, y + 1, z) != here;
    case 2: return z + 1 < v.nz && v.at(x, y, z + 1) != here;
    case 3: {
      if (y + 1 >= v.ny || z + 1 >= v.nz) return false;
      const Bits face[4] = {here, v.at(x, y, z + 1), v.at(x, y + 1, z + 1), v.at(x, y + 1, z)};
      return label_cells::face_has_centre(face);
    }
    case 4: {
      if (x + 1 >= v.nx || z + 1 >= v.nz) return false;
      const Bits face[4] = {here, v.at(x + 1, y, z), v.at(x + 1, y, z + 1), v.at(x, y, z + 1)};
      return label_cells::face_has_centre(face);
    }
    case 5: {
      if (x + 1 >= v.nx || y + 1 >= v.ny) return false;
      const Bits face[4] = {here, v.at(x + 1, y, z), v.at(x + 1, y + 1, z), v.at(x, y + 1, z)};
      return label_cells::face_has_centre(face);
    }
    default: {
      if (!v.has_cell(x, y, z)) return false;
      Bits corners[8];
      v.cell(x, y, z, corners);
      return label_cells::distinct_labels(corners, 8) >= 3;
    }
  }
}

template <typename Bits>
bool sn_slot_used(const Volume<Bits>& v, int64_t x, int64_t y, int64_t z) {
  if (!v.has_cell(x, y, z)) return false;
  Bits corners[8];
  v.cell(x, y, z, corners);
  return label_cells::distinct_labels(corners, 8) >= 2;
}

// The slot of a vertex at doubled position p in a cell: the odd coordinates
// say whether it is an edge midpoint, a face centre or the cell centre.
inline int mc_slot_of(const int p[3]) {
  const int odd = (p[0] & 1) + (p[1] & 1) + (p[2] & 1);
  if (odd == 3) return 6;
  for (int a = 0; a < 3; ++a) {
    if (odd == 1 && (p[a] & 1)) return a;
    if (odd == 2 && !(p[a] & 1)) return 3 + a;
  }
  return -1;
}

struct CountTriangles {
  int64_t count = 0;
  template <typename Bits>
  void operator()(int64_t, int64_t, int64_t, Bits, Bits) {
    ++count;
  }
};

struct NoVertex {
  int64_t operator()(const int*) const { return 0; }
};

// Writes each triangle with its pair of labels; one that faces away from the
// background is turned around, so that the background lies outside.
template <typename Bits>
struct WriteTriangles {
  int64_t* faces;
  Bits* pairs;
  Bits background;
  void operator()(int64_t a, int64_t b, int64_t c, Bits away, Bits into) {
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

// The four cells around the edge from sample (x, y, z) along axis a, in the
// order that winds their quad's normal along +a, or false at the border.
bool quad_cells(int64_t nx, int64_t ny, int64_t nz, int64_t x, int64_t y, int64_t z, int a, int64_t cells[4][3]) {
  const int64_t p[3] = {x, y, z};
  const int64_t n[3] = {nx, ny, nz};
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

template <typename Bits, typename Triangle>
void sn_plane_faces(const Volume<Bits>& v, const Numbering* numbering, int64_t z, Triangle& triangle) {
  for (int64_t y = 0; y < v.ny; ++y) {
    for (int64_t x = 0; x < v.nx; ++x) {
      const Bits here = v.at(x, y, z);
      for (int a = 0; a < 3; ++a) {
        int64_t cells[4][3];
        if (!quad_cells(v.nx, v.ny, v.nz, x, y, z, a, cells)) continue;
        const Bits there = v.at(x + (a == 0), y + (a == 1), z + (a == 2));
        if (there == here) continue;
        int64_t q[4] = {0, 0, 0, 0};
        if (numbering != nullptr) {
          for (int i = 0; i < 4; ++i) q[i] = numbering->vertex(cells[i][0], cells[i][1], cells[i][2], 0);
        }
        triangle(q[0], q[1], q[2], here, there);
        triangle(q[0], q[2], q[3], here, there);
      }
    }
  }
}

template <typename Bits, typename Triangle>
void mc_plane_faces(const Volume<Bits>& v, const Numbering* numbering, int64_t z, Bits background,
                    const int8_t* cases, Triangle& triangle) {
  if (z + 1 >= v.nz) return;
  for (int64_t y = 0; y + 1 < v.ny; ++y) {
    for (int64_t x = 0; x + 1 < v.nx; ++x) {
      Bits corners[8];
      v.cell(x, y, z, corners);
      if (numbering == nullptr) {
        NoVertex none;
        label_cells::marching_cubes_cell(corners, background, cases, none, triangle);
        continue;
      }
      auto vertex = [&](const int p[3]) {
        return numbering->vertex(x + (p[0] == 2), y + (p[1] == 2), z + (p[2] == 2), mc_slot_of(p));
      };
      label_cells::marching_cubes_cell(corners, background, cases, vertex, triangle);
    }
  }
}

// Constrained smoothing of surface nets: each vertex moves half way toward
// the mean of its face neighbours whose shared cell face holds every label of
// its own cell (so a wall vertex follows its wall, a junction vertex its
// junction line), and stays inside its cell.
template <typename Bits>
void smooth(const Volume<Bits>& v, const Numbering& numbering, int64_t passes, at::Tensor& vertices) {
  const int64_t count = vertices.size(0);
  std::vector<float> from(vertices.data_ptr<float>(), vertices.data_ptr<float>() + 3 * count), to(from);
  for (int64_t pass = 0; pass < passes; ++pass) {
    at::parallel_for(0, v.nz, 1, [&](int64_t begin, int64_t end) {
      for (int64_t z = begin; z < end; ++z) {
        for (int64_t y = 0; y < v.ny; ++y) {
          for (int64_t x = 0; x < v.nx; ++x) {
            if (!v.has_cell(x, y, z) || numbering.local[((z * v.ny + y) * v.nx + x)] < 0) continue;
            Bits corners[8];
            v.cell(x, y, z, corners);
            const int64_t self = numbering.vertex(x, y, z, 0);
            float sum[3] = {0, 0, 0};
            int neighbours = 0;
            for (int f = 0; f < 6; ++f) {
              const int a = f / 2, side = f % 2;
              int64_t c[3] = {x, y, z};
              c[a] += side ? 1 : -1;
              if (c[a] < 0 || !v.has_cell(c[0], c[1], c[2])) continue;
              if (numbering.local[((c[2] * v.ny + c[1]) * v.nx + c[0])] < 0) continue;
              bool holds_all = true;
              for (int i = 0; i < 8 && holds_all; ++i) {
                bool found = false;
                for (int k = 0; k < 4; ++k) found = found || corners[label_cells::FACE[f][k]] == corners[i];
                holds_all = found;
              }
              if (!holds_all) continue;
              const int64_t other = numbering.vertex(c[0], c[1], c[2], 0);
              for (int i = 0; i < 3; ++i) sum[i] += from[3 * other + i];
              ++neighbours;
            }
            const float low[3] = {float(x), float(y), float(z)};
            for (int i = 0; i < 3; ++i) {
              float p = from[3 * self + i];
              if (neighbours) p += 0.5f * (sum[i] / float(neighbours) - p);
              to[3 * self + i] = std::min(std::max(p, low[i]), low[i] + 1.0f);
            }
          }
        }
      }
    });
    std::swap(from, to);
  }
  std::copy(from.begin(), from.end(), vertices.data_ptr<float>());
}

template <typename Bits>
std::tuple<at::Tensor, at::Tensor, at::Tensor> mesh_labels(const at::Tensor& labels, Bits background, Method method,
                                                           int64_t smoothing) {
  const Volume<Bits> v{static_cast<const Bits*>(labels.const_data_ptr()), labels.size(2), labels.size(1),
                       labels.size(0)};
  const bool nets = method == Method::surface_nets;
  const int slots = nets ? label_cells::SN_SLOTS : label_cells::MC_SLOTS;
  TORCH_CHECK(v.nx * v.ny * slots < std::numeric_limits<int32_t>::max(), "labels must have fewer than ",
              std::numeric_limits<int32_t>::max() / slots, " samples per plane, got ", v.nx * v.ny);
  static constexpr mesh_rows::CaseTable table = mesh_rows::make_case_table();
  const int8_t* cases = table.entries;
  Numbering numbering{slots, v.nx, v.ny, std::vector<int32_t>(labels.numel() * slots, -1),
                      std::vector<int64_t>(v.nz + 1, 0)};
  std::vector<int64_t> face_first(v.nz + 1, 0);
  at::parallel_for(0, v.nz, 1, [&](int64_t begin, int64_t end) {
    for (int64_t z = begin; z < end; ++z) {
      int32_t vertices = 0;
      for (int64_t y = 0; y < v.ny; ++y) {
        for (int64_t x = 0; x < v.nx; ++x) {
          for (int s = 0; s < slots; ++s) {
            if (nets ? sn_slot_used(v, x, y, z) : mc_slot_used(v, x, y, z, s)) numbering.at(x, y, z, s) = vertices++;
          }
        }
      }
      CountTriangles triangles;
      if (nets) {
        sn_plane_faces(v, static_cast<const Numbering*>(nullptr), z, triangles);
      } else {
        mc_plane_faces(v, static_cast<const Numbering*>(nullptr), z, background, cases, triangles);
      }
      numbering.first[z + 1] = vertices;
      face_first[z + 1] = triangles.count;
    }
  });
  for (int64_t z = 0; z < v.nz; ++z) {
    numbering.first[z + 1] += numbering.first[z];
    face_first[z + 1] += face_first[z];
  }
  at::Tensor vertices = at::empty({numbering.first[v.nz], 3}, labels.options().dtype(at::kFloat));
  at::Tensor faces = at::empty({face_first[v.nz], 3}, labels.options().dtype(at::kLong));
  at::Tensor pairs = at::empty({face_first[v.nz], 2}, labels.options());
  float* positions = vertices.data_ptr<float>();
  at::parallel_for(0, v.nz, 1, [&](int64_t begin, int64_t end) {
    for (int64_t z = begin; z < end; ++z) {
      for (int64_t y = 0; y < v.ny; ++y) {
        for (int64_t x = 0; x < v.nx; ++x) {
          for (int s = 0; s < slots; ++s) {
            if (numbering.at(x, y, z, s) < 0) continue;
            const int* offset = nets ? SN_SLOT_OFFSET : MC_SLOT_OFFSET[s];
            float* p = positions + 3 * numbering.vertex(x, y, z, s);
            p[0] = float(x) + 0.5f * float(offset[0]);
            p[1] = float(y) + 0.5f * float(offset[1]);
            p[2] = float(z) + 0.5f * float(offset[2]);
          }
        }
      }
      WriteTriangles<Bits> write{faces.data_ptr<int64_t>() + 3 * face_first[z],
                                 static_cast<Bits*>(pairs.data_ptr()) + 2 * face_first[z], background};
      if (nets) {
        sn_plane_faces(v, &numbering, z, write);
      } else {
        mc_plane_faces(v, &numbering, z, background, cases, write);
      }
    }
  });
  if (nets && smoothing > 0) smooth(v, numbering, smoothing, vertices);
  return {vertices, faces, pairs};
}

}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor> label_surfaces_cpu(const at::Tensor& labels, int64_t background,
                                                                  int64_t method, int64_t smoothing) {
  check_label_volume(labels);
  check_cpu(labels, "labels");
  check_label_method(method);
  check_smoothing(smoothing, method);
  const Method m = static_cast<Method>(method);
  switch (labels.element_size()) {
    case 1: return mesh_labels<uint8_t>(labels, static_cast<uint8_t>(background), m, smoothing);
    case 2: return mesh_labels<uint16_t>(labels, static_cast<uint16_t>(background), m, smoothing);
    case 4: return mesh_labels<uint32_t>(labels, static_cast<uint32_t>(background), m, smoothing);
    default: return mesh_labels<uint64_t>(labels, static_cast<uint64_t>(background), m, smoothing);
  }
}
