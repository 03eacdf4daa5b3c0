// The cell core of mcubes_cpu: points and their hash, the edge vertex
// interpolation, Polygonise, the tables derived from triTable and the mesh
// lists, which the welders (grid_welder.h, point_welder.h) build on.
//
// Compiled as part of mcubes_cpu.cpp, with -ffp-contract=off: each product
// and sum below is rounded on its own.
#pragma once

#include <ATen/core/Tensor.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

#include "../mc_tables.h"
#include "growing_array.h"

struct XYZ {
  float x, y, z;

  explicit XYZ(float x = 0.0f, float y = 0.0f, float z = 0.0f) : x(x), y(y), z(z) {}

  bool operator==(const XYZ& other) const {
    return x == other.x && y == other.y && z == other.z;
  }
  XYZ operator+(const XYZ& other) const { return XYZ(x + other.x, y + other.y, z + other.z); }
  XYZ operator*(float s) const { return XYZ(x * s, y * s, z * s); }
};

struct GRIDCELL {
  XYZ p[8];
  float val[8];
};

struct TRIANGLE {
  XYZ p[3];
};

inline void hash_combine(uint64_t& seed, uint64_t h) {
  seed ^= h + 0x9e3779b9u + (seed << 6) + (seed >> 2);
}

namespace std {
template <>
struct hash<XYZ> {
  size_t operator()(const XYZ& v) const {
    const std::hash<float> hasher;
    uint64_t seed = 0;
    hash_combine(seed, hasher(v.x));
    hash_combine(seed, hasher(v.y));
    hash_combine(seed, hasher(v.z));
    return static_cast<size_t>(seed);
  }
};
}  // namespace std

// The edge vertex between p1 and p2, interpolated from p1. A value within
// 1e-5 of the iso-level snaps to its corner; the first corner wins a tie.
inline XYZ VertexInterp(float isolevel, XYZ p1, XYZ p2, float valp1, float valp2) {
  const float d = isolevel - valp1;
  if (static_cast<double>(std::fabs(d)) < 0.00001) return p1;
  if (static_cast<double>(std::fabs(isolevel - valp2)) < 0.00001) return p2;
  if (static_cast<double>(std::fabs(valp1 - valp2)) < 0.00001) return p1;
  const float mu = d / (valp2 - valp1);
  return XYZ(p1.x + (p2.x - p1.x) * mu, p1.y + (p2.y - p1.y) * mu, p1.z + (p2.z - p1.z) * mu);
}

// First and second corner of each edge; interpolation runs from the first.
static constexpr int kEdgeCorners[12][2] = {
    {0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7},
};

// Bit k of the cube index: the sample at corner k is below the iso-level.
static inline int cube_index(const float (&val)[8], float isolevel) {
  int cubeindex = 0;
  for (int k = 0; k < 8; ++k) {
    if (val[k] < isolevel) cubeindex |= 1 << k;
  }
  return cubeindex;
}

// Triangulates one cell into at most five triangles, written to triangles[0..n-1].
inline int Polygonise(GRIDCELL grid, float isolevel, TRIANGLE* triangles) {
  XYZ vertlist[12];

  const int cubeindex = cube_index(grid.val, isolevel);
  const int edges = mc_tables::edgeTable[cubeindex];
  if (edges == 0) return 0;

  for (int e = 0; e < 12; ++e) {
    if (edges & (1 << e)) {
      const int a = kEdgeCorners[e][0];
      const int b = kEdgeCorners[e][1];
      vertlist[e] = VertexInterp(isolevel, grid.p[a], grid.p[b], grid.val[a], grid.val[b]);
    }
  }

  const int* row = mc_tables::triTable[cubeindex];
  int ntriang = 0;
  for (int i = 0; row[i] != -1; i += 3) {
    triangles[ntriang].p[0] = vertlist[row[i]];
    triangles[ntriang].p[1] = vertlist[row[i + 1]];
    triangles[ntriang].p[2] = vertlist[row[i + 2]];
    ++ntriang;
  }
  return ntriang;
}

// Corner number of the corner with offset bits dx = bit 0, dy = bit 1, dz = bit 2.
static constexpr int indexTable[8] = {0, 1, 4, 5, 3, 2, 7, 6};

static constexpr uint64_t kMaxMeshCount = std::numeric_limits<int32_t>::max();

// Integers up to 2^24 are exact in float: below that extent every grid
// position, and the position one sample further, is a distinct float.
static constexpr int64_t kExactFloatIntegers = int64_t{1} << 24;

// ---------------------------------------------------------------------------
// Tables derived from triTable at compile time.

// The edges of each configuration in order of first appearance in its
// triTable row, and its triangles' points as positions in that list: a cell
// resolves each of its edges once and writes its faces from the list.
struct CaseTriangles {
  int num_edges = 0;
  int edges[12] = {};
  int num_points = 0;
  int point_edge[15] = {};
};

static constexpr std::array<CaseTriangles, 256> make_case_triangles() {
  std::array<CaseTriangles, 256> cases{};
  for (int c = 0; c < 256; ++c) {
    CaseTriangles& t = cases[c];
    int position[12] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    for (int i = 0; i < 16 && mc_tables::triTable[c][i] != -1; ++i) {
      const int e = mc_tables::triTable[c][i];
      if (position[e] < 0) {
        position[e] = t.num_edges;
        t.edges[t.num_edges++] = e;
      }
      t.point_edge[t.num_points++] = position[e];
    }
  }
  return cases;
}
static constexpr std::array<CaseTriangles, 256> kCaseTriangles = make_case_triangles();

// Welding by grid position relies on this: a crossed edge is used by every
// cell around it, so the first of them in visiting order always computes it.
static constexpr bool every_crossed_edge_is_used() {
  for (int c = 0; c < 256; ++c) {
    int used = 0;
    for (int i = 0; i < kCaseTriangles[c].num_edges; ++i) used |= 1 << kCaseTriangles[c].edges[i];
    if (used != mc_tables::edgeTable[c]) return false;
  }
  return true;
}
static_assert(every_crossed_edge_is_used(), "a triTable row leaves a crossed edge unused");

// Offset (dx, dy, dz) of each corner, indexed by corner number.
static constexpr std::array<std::array<int, 3>, 8> make_corner_offsets() {
  std::array<std::array<int, 3>, 8> offsets{};
  for (int i = 0; i < 8; ++i) offsets[indexTable[i]] = {i & 1, (i >> 1) & 1, (i >> 2) & 1};
  return offsets;
}
static constexpr std::array<std::array<int, 3>, 8> kCornerOffset = make_corner_offsets();

// Each edge's axis and its corners at the lower and the upper position along it.
struct EdgeSpan {
  int axis, lower, upper;
};

static constexpr std::array<EdgeSpan, 12> make_edge_spans() {
  std::array<EdgeSpan, 12> spans{};
  for (int e = 0; e < 12; ++e) {
    const int a = kEdgeCorners[e][0], b = kEdgeCorners[e][1];
    int axis = 0;
    while (kCornerOffset[a][axis] == kCornerOffset[b][axis]) ++axis;
    spans[e] = kCornerOffset[a][axis] < kCornerOffset[b][axis] ? EdgeSpan{axis, a, b} : EdgeSpan{axis, b, a};
  }
  return spans;
}
static constexpr std::array<EdgeSpan, 12> kEdgeSpan = make_edge_spans();

// ---------------------------------------------------------------------------
// The mesh lists.

using VertexList = GrowingArray<XYZ>;
using FaceList = GrowingArray<int32_t>;

static inline uint32_t append_vertex(VertexList& vertices, const XYZ& v) {
  TORCH_CHECK(vertices.size() < kMaxMeshCount,
              "mcubes_cpu: the mesh has more than 2^31 - 1 vertices, "
              "which int32 face indices cannot address");
  vertices.push_back(v);
  return static_cast<uint32_t>(vertices.size() - 1);
}

static inline void check_face_count(const FaceList& faces) {
  TORCH_CHECK(faces.size() / 3 <= kMaxMeshCount,
              "mcubes_cpu: the mesh has more than 2^31 - 1 triangles, "
              "which an int32 face count cannot hold");
}
