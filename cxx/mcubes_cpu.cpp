// Marching cubes on the CPU: polygonise every cell of a volume, collect the
// triangle soup in cell order and weld exactly equal points into an indexed
// mesh.
//
// Built with -ffp-contract=off: each product and sum below is rounded on its
// own, which fixes every vertex coordinate to the last bit.
#include <torch/extension.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <vector>

#include "checks.h"
#include "mc_tables.h"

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
XYZ VertexInterp(float isolevel, XYZ p1, XYZ p2, float valp1, float valp2) {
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
int Polygonise(GRIDCELL grid, float isolevel, TRIANGLE* triangles) {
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

// Index in the welded vertex list of each distinct point seen. Open addressing
// with linear probing on std::hash<XYZ>, which callers compute once per point:
// it answers exactly as a std::unordered_map would, without an allocation per
// entry. Slots keep their hash so that growing needs no rehashing of points.
class PointIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  PointIndex() : slots_(1024) {}

  uint32_t find(const XYZ& v, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i].index != kNone; i = (i + 1) & mask) {
      if (slots_[i].key == v) return slots_[i].index;
    }
    return kNone;
  }

  // v must not be present yet.
  void insert(const XYZ& v, size_t hash, uint32_t index) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(Slot{v, index, hash});
    ++size_;
  }

  void clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }

 private:
  struct Slot {
    XYZ key = XYZ();
    uint32_t index = kNone;
    size_t hash = 0;
  };

  void place(const Slot& slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = slot.hash & mask;
    while (slots_[i].index != kNone) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.index != kNone) place(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

struct RecentPoint {
  XYZ key = XYZ();
  uint32_t index = PointIndex::kNone;
};

static inline size_t recent_slot(const XYZ& v) {
  uint32_t x, y, z;
  std::memcpy(&x, &v.x, 4);
  std::memcpy(&y, &v.y, 4);
  std::memcpy(&z, &v.z, 4);
  return ((x * 0x9e3779b1u) ^ (y * 0x85ebca77u) ^ (z * 0xc2b2ae3du)) >> 26;
}

// Cube-index bits of a column of samples (bit 0: dy = dz = 0, bit 1: dz = 1,
// bit 2: dy = 1, bit 3: dy = dz = 1) on the low-x face (corners 0, 3, 4, 7) and
// on the high-x face (corners 1, 2, 5, 6) of a cell.
static constexpr std::array<int, 16> face_bits(int c00, int c01, int c10, int c11) {
  std::array<int, 16> bits{};
  for (int q = 0; q < 16; ++q) {
    bits[q] = (q & 1 ? 1 << c00 : 0) | (q & 2 ? 1 << c01 : 0) | (q & 4 ? 1 << c10 : 0) | (q & 8 ? 1 << c11 : 0);
  }
  return bits;
}
static constexpr std::array<int, 16> kLowFaceBits = face_bits(0, 3, 4, 7);
static constexpr std::array<int, 16> kHighFaceBits = face_bits(1, 2, 5, 6);

// Integers up to 2^24 are exact in float, so corner positions of different
// slices differ.
static constexpr int64_t kExactFloatIntegers = int64_t{1} << 24;

void mcubes_method(const at::TensorAccessor<float, 3>& vol, std::vector<XYZ>& vertices,
                   std::vector<uint32_t>& faces, float threshold) {
  const int64_t D0 = vol.size(0), D1 = vol.size(1), D2 = vol.size(2);
  // Fewer than two samples along any axis: no cell, no surface.
  if (D0 < 2 || D1 < 2 || D2 < 2) return;
  const float* data = vol.data();
  // Element offset of each corner, indexed by corner number, from the cell's lowest sample.
  int64_t corner_offset[8];
  for (int i = 0; i < 8; ++i) {
    const int dx = i & 1, dy = (i >> 1) & 1, dz = (i >> 2) & 1;
    corner_offset[indexTable[i]] = dz * vol.stride(0) + dy * vol.stride(1) + dx * vol.stride(2);
  }

  // A point of slice z lies in z <= pz <= z + 1, so it can only equal points of
  // slices z - 1 and z. Welding each slice's soup as it completes, against the
  // points of that slice and the one before, gives the answers of one table
  // over the whole soup while the tables stay small and in cache.
  PointIndex previous_slice, uniqueVertices;
  // Most soup points repeat a vertex of the same or the previous cell; a small
  // cache of this slice's recent points, each already in uniqueVertices,
  // answers them without hashing.
  std::array<RecentPoint, 64> recent;
  size_t soup_points = 0;
  const auto new_vertex = [&](const XYZ& v) {
    TORCH_CHECK(vertices.size() < kMaxMeshCount,
                "mcubes_cpu: the mesh has more than 2^31 - 1 vertices, "
                "which int32 face indices cannot address");
    vertices.push_back(v);
    return static_cast<uint32_t>(vertices.size() - 1);
  };
  // Whether each sample of the two slices that a slice of cells spans is below
  // the level: every sample is compared once, not once per cell around it.
  std::vector<uint8_t> below_low_slice(D1 * D2), below_high_slice(D1 * D2);
  const auto classify = [&](int64_t z, std::vector<uint8_t>& below) {
    for (int64_t y = 0; y < D1; ++y) {
      const float* row = data + z * vol.stride(0) + y * vol.stride(1);
      uint8_t* out = below.data() + y * D2;
      for (int64_t x = 0; x < D2; ++x) out[x] = row[x * vol.stride(2)] < threshold;
    }
  };
  if (D0 > 1) classify(0, below_low_slice);

  for (int64_t z = 0; z < D0 - 1; ++z) {
    classify(z + 1, below_high_slice);
    std::vector<XYZ> sub_vertices;
    for (int64_t y = 0; y < D1 - 1; ++y) {
      const float* row = data + z * vol.stride(0) + y * vol.stride(1);
      // Neighbouring cells of a row share a face: form the cube index from the
      // columns of four classified samples at x and x + 1.
      const uint8_t* low = below_low_slice.data() + y * D2;
      const uint8_t* high = below_high_slice.data() + y * D2;
      const auto column = [&](int64_t x) {
        return low[x] | high[x] << 1 | low[x + D2] << 2 | high[x + D2] << 3;
      };
      int low_column = column(0);
      for (int64_t x = 0; x < D2 - 1; ++x) {
        const int high_column = column(x + 1);
        const int cubeindex = kLowFaceBits[low_column] | kHighFaceBits[high_column];
        low_column = high_column;
        // Most cells lie wholly on one side; skip them before building the cell.
        if (mc_tables::edgeTable[cubeindex] == 0) continue;
        const float* lowest = row + x * vol.stride(2);
        GRIDCELL cell;
        for (int k = 0; k < 8; ++k) cell.val[k] = lowest[corner_offset[k]];
        for (int i = 0; i < 8; ++i) {
          const int dx = i & 1, dy = (i >> 1) & 1, dz = (i >> 2) & 1;
          cell.p[indexTable[i]] = XYZ(static_cast<float>(x + dx), static_cast<float>(y + dy),
                                      static_cast<float>(z + dz));
        }
        TRIANGLE tris[16];
        const int ntris = Polygonise(cell, threshold, tris);
        for (int t = 0; t < ntris; ++t) {
          sub_vertices.push_back(tris[t].p[0]);
          sub_vertices.push_back(tris[t].p[1]);
          sub_vertices.push_back(tris[t].p[2]);
        }
      }
    }
    soup_points += sub_vertices.size();
    TORCH_CHECK(soup_points / 3 <= kMaxMeshCount,
                "mcubes_cpu: the mesh has more than 2^31 - 1 triangles, "
                "which an int32 face count cannot hold");

    recent.fill(RecentPoint{});
    for (const XYZ& v : sub_vertices) {
      // A point with a NaN coordinate equals no point, so it is always a new
      // vertex. It stays out of the tables: all such points share few hashes,
      // and their probe chains would grow with every one.
      if (std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z)) {
        faces.push_back(new_vertex(v));
        continue;
      }
      RecentPoint& seen = recent[recent_slot(v)];
      if (seen.index != PointIndex::kNone && seen.key == v) {
        faces.push_back(seen.index);
        continue;
      }
      const size_t hash = std::hash<XYZ>()(v);
      uint32_t index = uniqueVertices.find(v, hash);
      if (index == PointIndex::kNone) {
        index = previous_slice.find(v, hash);
        if (index == PointIndex::kNone) index = new_vertex(v);
        uniqueVertices.insert(v, hash, index);
      }
      seen = RecentPoint{v, index};
      faces.push_back(index);
    }
    std::swap(below_low_slice, below_high_slice);
    // Beyond 2^24 slices, positions of slices further apart can round equal.
    if (D0 <= kExactFloatIntegers) {
      std::swap(previous_slice, uniqueVertices);
      uniqueVertices.clear();
    }
  }
}

std::vector<at::Tensor> mcubes_cpu(at::Tensor vol, float threshold) {
  CHECK_CPU(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_DIM(vol, 3);

  const auto vol_view = vol.accessor<float, 3>();
  std::vector<XYZ> vertices;
  std::vector<uint32_t> faces;
  mcubes_method(vol_view, vertices, faces, threshold);

  const int32_t Nv = static_cast<int32_t>(vertices.size());
  const int32_t Nf = static_cast<int32_t>(faces.size() / 3);
  at::Tensor vert_tensor = torch::zeros({Nv, 3}, torch::kFloat32);
  at::Tensor face_tensor = torch::zeros({Nf, 3}, torch::kInt32);

  auto verts = vert_tensor.accessor<float, 2>();
  for (int32_t n = 0; n < Nv; ++n) {
    verts[n][0] = vertices[n].x;
    verts[n][1] = vertices[n].y;
    verts[n][2] = vertices[n].z;
  }
  auto tris = face_tensor.accessor<int32_t, 2>();
  for (int32_t t = 0; t < Nf; ++t) {
    tris[t][0] = static_cast<int32_t>(faces[3 * static_cast<size_t>(t)]);
    tris[t][1] = static_cast<int32_t>(faces[3 * static_cast<size_t>(t) + 1]);
    tris[t][2] = static_cast<int32_t>(faces[3 * static_cast<size_t>(t) + 2]);
  }
  return {vert_tensor, face_tensor};
}
