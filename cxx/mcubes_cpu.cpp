// Marching cubes on the CPU: polygonise every cell of a volume in the order
// z, y, x and weld exactly equal points of the triangle soup into an indexed
// mesh, numbering vertices in order of first appearance.
//
// Built with -ffp-contract=off: each product and sum below is rounded on its
// own, which fixes every vertex coordinate to the last bit.
#include <torch/extension.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TESSAVOX_SSE2
#endif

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
// Output arrays.

// A growing array in malloc'd memory that becomes a tensor's storage without a
// copy. realloc moves a large block by remapping its pages, so growing copies
// nothing either, and pages never written are never resident.
template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() { std::free(data_); }

  size_t size() const { return size_; }
  const T& operator[](size_t i) const { return data_[i]; }

  void push_back(const T& value) {
    if (size_ == capacity_) reserve_for(1);
    data_[size_++] = value;
  }

  // Appends n elements and returns where they start, for the caller to fill.
  T* append(size_t n) {
    if (capacity_ - size_ < n) reserve_for(n);
    T* start = data_ + size_;
    size_ += n;
    return start;
  }

  void truncate(size_t n) { size_ = n; }

  // A CPU tensor of the given shape and type that takes over the memory.
  at::Tensor release_as_tensor(at::IntArrayRef shape, at::ScalarType type) {
    const auto options = torch::TensorOptions().dtype(type);
    if (size_ == 0) return torch::zeros(shape, options);
    void* data = std::realloc(data_, size_ * sizeof(T));  // give back the spare capacity
    if (data == nullptr) data = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    try {
      return torch::from_blob(data, shape, [](void* p) { std::free(p); }, options);
    } catch (...) {
      std::free(data);
      throw;
    }
  }

 private:
  void reserve_for(size_t n) {
    const size_t capacity = std::max({2 * capacity_, size_ + n, size_t{4096}});
    void* data = std::realloc(data_, capacity * sizeof(T));
    if (data == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(data);
    capacity_ = capacity;
    use_huge_pages(data, capacity * sizeof(T));
  }

  // A large mesh's pages are each touched once, on the first write: in huge
  // pages that costs a few hundred faults instead of thousands.
  static void use_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
    if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint only
#endif
  }

  T* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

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

// ---------------------------------------------------------------------------
// Classification: one bit per sample, set where the sample is below the level.

// Bits of samples row[0 .. n-1], n <= 64, bit i for row[i].
static inline uint64_t below_bits(const float* row, int64_t n, float threshold) {
  uint64_t bits = 0;
  int64_t i = 0;
#if defined(TESSAVOX_SSE2)
  // An ordered compare, false for NaN, exactly as the scalar <.
  const __m128 level = _mm_set1_ps(threshold);
  for (; i + 4 <= n; i += 4) {
    const int four = _mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(row + i), level));
    bits |= static_cast<uint64_t>(four) << i;
  }
#endif
  for (; i < n; ++i) bits |= static_cast<uint64_t>(row[i] < threshold) << i;
  return bits;
}

// The bit planes of two neighbouring z planes of samples. Rows are padded to
// whole 64-bit words with clear bits.
class BelowBits {
 public:
  BelowBits(int64_t D1, int64_t D2) : D1_(D1), D2_(D2), words_((D2 + 63) / 64), bits_(2 * D1 * words_) {}

  int64_t words_per_row() const { return words_; }

  void classify(const float* plane, int64_t row_stride, int64_t z, float threshold) {
    for (int64_t y = 0; y < D1_; ++y) {
      const float* row = plane + y * row_stride;
      uint64_t* out = row_bits(z, y);
      for (int64_t w = 0; w < words_; ++w) {
        out[w] = below_bits(row + 64 * w, std::min<int64_t>(64, D2_ - 64 * w), threshold);
      }
    }
  }

  const uint64_t* row_bits(int64_t z, int64_t y) const { return bits_.data() + ((z & 1) * D1_ + y) * words_; }
  uint64_t* row_bits(int64_t z, int64_t y) { return bits_.data() + ((z & 1) * D1_ + y) * words_; }

 private:
  int64_t D1_, D2_, words_;
  std::vector<uint64_t> bits_;
};

// Visits the cells with a crossing in the order z, y, x and hands each, with
// its cube index, to the welder: wholly below or wholly above runs of 64 cells
// cost a few word operations.
template <typename Welder>
static void visit_crossed_cells(const at::TensorAccessor<float, 3>& vol, float threshold, Welder& welder) {
  const int64_t D0 = vol.size(0), D1 = vol.size(1), D2 = vol.size(2);
  const float* data = vol.data();
  BelowBits below(D1, D2);
  const int64_t words = below.words_per_row();
  below.classify(data, vol.stride(1), 0, threshold);
  for (int64_t z = 0; z < D0 - 1; ++z) {
    below.classify(data + (z + 1) * vol.stride(0), vol.stride(1), z + 1, threshold);
    welder.begin_slice(z);
    for (int64_t y = 0; y < D1 - 1; ++y) {
      welder.begin_row(y, z);
      // Rows of the four sample columns around a row of cells: (dy, dz).
      const uint64_t* r00 = below.row_bits(z, y);
      const uint64_t* r10 = below.row_bits(z, y + 1);
      const uint64_t* r01 = below.row_bits(z + 1, y);
      const uint64_t* r11 = below.row_bits(z + 1, y + 1);
      for (int64_t w = 0; w < words; ++w) {
        // Bit b of a word: the sample at x = 64 w + b; of its shifted twin: at x + 1.
        const auto shifted = [&](const uint64_t* row) {
          return (row[w] >> 1) | (w + 1 < words ? row[w + 1] << 63 : 0);
        };
        const uint64_t a0 = r00[w], a1 = shifted(r00), b0 = r10[w], b1 = shifted(r10);
        const uint64_t c0 = r01[w], c1 = shifted(r01), d0 = r11[w], d1 = shifted(r11);
        const uint64_t any_below = a0 | a1 | b0 | b1 | c0 | c1 | d0 | d1;
        const uint64_t all_below = a0 & a1 & b0 & b1 & c0 & c1 & d0 & d1;
        const int64_t cells_left = D2 - 1 - 64 * w;  // cells x < D2 - 1 exist
        const uint64_t in_volume = cells_left >= 64 ? ~uint64_t{0} : (uint64_t{1} << cells_left) - 1;
        uint64_t crossed = any_below & ~all_below & in_volume;
        while (crossed != 0) {
          const int bit = std::countr_zero(crossed);
          crossed &= crossed - 1;
          // Bit k of the cube index: corner k is below the level.
          const int cubeindex = static_cast<int>((a0 >> bit & 1) | (a1 >> bit & 1) << 1 | (c1 >> bit & 1) << 2 |
                                                 (c0 >> bit & 1) << 3 | (b0 >> bit & 1) << 4 |
                                                 (b1 >> bit & 1) << 5 | (d1 >> bit & 1) << 6 | (d0 >> bit & 1) << 7);
          welder.cell(64 * w + bit, y, z, cubeindex);
        }
      }
    }
    welder.end_slice(z);
  }
}

// ---------------------------------------------------------------------------
// Welding by grid position, for extents where grid positions are exact floats.
//
// Every soup point lies on a grid edge. Unless it is NaN, its two coordinates
// across the edge are the edge's own integers, and along the edge it is either
// one of the two end samples (snapped, or rounded onto it) or strictly inside.
// An inside point equals only points of the same edge, and cells interpolate
// an edge from one of its two ends, so an edge has at most two inside points,
// which may or may not be equal: one id slot per edge and direction holds
// them. Which cell first computes an edge in a direction is fixed by position,
// so later cells read its slot without a presence test, and no slot is ever
// cleared. The first cell of the second direction compares its point with the
// vertex that the other direction's slot names. A point on a sample welds
// through a slot per sample, checked against the vertex it names likewise,
// since any edge around the sample can reach it. A slot left from an older row
// or plane names a vertex elsewhere, which compares unequal. A NaN point never
// welds: its slot holds a mark, and each occurrence becomes a new vertex.
class GridWelder {
 public:
  GridWelder(const at::TensorAccessor<float, 3>& vol, float threshold, VertexList& vertices, FaceList& faces)
      : data_(vol.data()),
        stride0_(vol.stride(0)),
        stride1_(vol.stride(1)),
        D1_(vol.size(1)),
        D2_(vol.size(2)),
        threshold_(threshold),
        vertices_(vertices),
        faces_(faces),
        edge_rows_(3 * 2 * D2_),
        x_minus_planes_(2 * D1_ * D2_),
        y_edge_planes_(2 * D1_ * D2_),
        sample_planes_(2 * D1_ * D2_, kNoVertex) {
    for (int k = 0; k < 8; ++k) {
      corner_offset_[k] =
          kCornerOffset[k][2] * stride0_ + kCornerOffset[k][1] * stride1_ + kCornerOffset[k][0];
    }
  }

  void begin_slice(int64_t) {}
  void end_slice(int64_t) { check_face_count(faces_); }

  void begin_row(int64_t y, int64_t z) {
    // An edge along x in direction +x and an edge along z are shared by rows
    // y - 1 and y only: two rows of slots each, taken in turn. Edges along y,
    // and along x in direction -x, are shared by slices z - 1 and z: two
    // planes, taken in turn.
    const auto row_of = [&](int kind, int64_t row) { return edge_rows_.data() + (2 * kind + (row & 1)) * D2_; };
    const auto plane_row = [&](std::vector<uint32_t>& planes, int64_t plane, int64_t row) {
      return planes.data() + ((plane & 1) * D1_ + row) * D2_;
    };
    uint32_t* y_low = plane_row(y_edge_planes_, z, y);
    uint32_t* y_high = plane_row(y_edge_planes_, z + 1, y);
    slot_row_[0] = row_of(X_PLUS, y);
    slot_row_[4] = row_of(X_PLUS, y + 1);
    slot_row_[2] = plane_row(x_minus_planes_, z + 1, y);
    slot_row_[6] = plane_row(x_minus_planes_, z + 1, y + 1);
    slot_row_[1] = row_of(Z_PLUS, y) + 1;
    slot_row_[5] = row_of(Z_PLUS, y + 1) + 1;
    slot_row_[3] = row_of(Z_MINUS, y);
    slot_row_[7] = row_of(Z_MINUS, y + 1);
    slot_row_[8] = y_low;
    slot_row_[9] = y_low + 1;
    slot_row_[10] = y_high + 1;
    slot_row_[11] = y_high;
    // The other direction of an x edge comes from the slice before, of a z
    // edge from the cell before: the first cells in +x and in -z compare.
    twin_row_[0] = plane_row(x_minus_planes_, z, y);
    twin_row_[4] = plane_row(x_minus_planes_, z, y + 1);
    twin_row_[3] = row_of(Z_PLUS, y);
    twin_row_[7] = row_of(Z_PLUS, y + 1);
    // Edges whose slot an earlier cell filled: those shared with the row
    // before, the slice before, and (for x > 0) the cell before.
    const int shared = (y > 0 ? 0b1111 : 0) | (z > 0 ? 1 << 8 | 1 << 9 : 0);
    readers_first_cell_ = shared;
    readers_later_cells_ = shared | 1 << 8 | 1 << 11;
  }

  void cell(int64_t x, int64_t y, int64_t z, int cubeindex) {
    const CaseTriangles& tris = kCaseTriangles[cubeindex];
    const float* lowest = data_ + z * stride0_ + y * stride1_ + x;
    CellAt at{x, y, z, x > 0 ? readers_later_cells_ : readers_first_cell_, {}};
    for (int k = 0; k < 8; ++k) at.val[k] = lowest[corner_offset_[k]];

    const size_t vertices_before = vertices_.size();
    uint32_t ids[12];
    bool has_nan = false;
    for (int i = 0; i < tris.num_edges; ++i) {
      ids[i] = resolve(at, tris.edges[i]);
      has_nan |= (ids[i] & kNanPoint) != 0;
    }
    if (!has_nan) {
      int32_t* out = faces_.append(tris.num_points);
      for (int j = 0; j < tris.num_points; ++j) out[j] = static_cast<int32_t>(ids[tris.point_edge[j]]);
      return;
    }
    // Each occurrence of a NaN point is a vertex of its own, numbered in soup
    // order: number the cell's points again one by one.
    vertices_.truncate(vertices_before);
    bool known[12] = {};
    for (int j = 0; j < tris.num_points; ++j) {
      const int i = tris.point_edge[j];
      if (!known[i]) {
        const uint32_t id = resolve(at, tris.edges[i]);
        if (id & kNanPoint) {
          faces_.push_back(static_cast<int32_t>(id & ~kNanPoint));
          continue;
        }
        ids[i] = id;
        known[i] = true;
      }
      faces_.push_back(static_cast<int32_t>(ids[i]));
    }
  }

 private:
  enum EdgeRows { X_PLUS, Z_PLUS, Z_MINUS };
  static constexpr uint32_t kNoVertex = std::numeric_limits<uint32_t>::max();
  // In a slot: the edge's point is NaN. On a resolved id: a NaN point's vertex.
  static constexpr uint32_t kNanPoint = uint32_t{1} << 31;

  struct CellAt {
    int64_t x, y, z;
    int readers;  // bit e: an earlier cell filled the slot of edge e
    float val[8];
  };

  XYZ corner_position(const CellAt& at, int k) const {
    return XYZ(static_cast<float>(at.x + kCornerOffset[k][0]), static_cast<float>(at.y + kCornerOffset[k][1]),
               static_cast<float>(at.z + kCornerOffset[k][2]));
  }

  XYZ edge_point(const CellAt& at, int e) const {
    const int a = kEdgeCorners[e][0], b = kEdgeCorners[e][1];
    return VertexInterp(threshold_, corner_position(at, a), corner_position(at, b), at.val[a], at.val[b]);
  }

  // The vertex id of edge e's point, or a new NaN vertex's id with kNanPoint.
  uint32_t resolve(const CellAt& at, int e) {
    uint32_t* slot = slot_row_[e] + at.x;
    if (at.readers >> e & 1) {
      if (*slot != kNanPoint) return *slot;
      return append_vertex(vertices_, edge_point(at, e)) | kNanPoint;
    }
    const XYZ p = edge_point(at, e);
    if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) {
      *slot = kNanPoint;
      return append_vertex(vertices_, p) | kNanPoint;
    }
    // Along the edge the point lies on its lower end, its upper end or between.
    const EdgeSpan& span = kEdgeSpan[e];
    const float along = span.axis == 0 ? p.x : (span.axis == 1 ? p.y : p.z);
    const int64_t start = span.axis == 0 ? at.x : (span.axis == 1 ? at.y : at.z);
    const float lower_position = static_cast<float>(start + kCornerOffset[span.lower][span.axis]);
    uint32_t id;
    if (along == lower_position) {
      id = sample_vertex(at, span.lower, p);
    } else if (along == lower_position + 1.0f) {
      id = sample_vertex(at, span.upper, p);
    } else if (twin_row_[e] != nullptr && is_vertex(twin_row_[e][at.x], p)) {
      id = twin_row_[e][at.x];
    } else {
      id = append_vertex(vertices_, p);
    }
    *slot = id;
    return id;
  }

  bool is_vertex(uint32_t id, const XYZ& p) const { return id < vertices_.size() && vertices_[id] == p; }

  // The vertex of a point that lies on corner k's sample.
  uint32_t sample_vertex(const CellAt& at, int k, const XYZ& p) {
    const int64_t z = at.z + kCornerOffset[k][2];
    uint32_t& slot = sample_planes_[((z & 1) * D1_ + at.y + kCornerOffset[k][1]) * D2_ + at.x + kCornerOffset[k][0]];
    // The slot may name a vertex of an older plane, or of a cell numbered again.
    if (is_vertex(slot, p)) return slot;
    slot = append_vertex(vertices_, p);
    return slot;
  }

  const float* data_;
  int64_t stride0_, stride1_, D1_, D2_;
  float threshold_;
  VertexList& vertices_;
  FaceList& faces_;
  int64_t corner_offset_[8];
  std::vector<uint32_t> edge_rows_, x_minus_planes_, y_edge_planes_, sample_planes_;
  uint32_t* slot_row_[12];
  uint32_t* twin_row_[12] = {};
  int readers_first_cell_ = 0, readers_later_cells_ = 0;
};

// ---------------------------------------------------------------------------
// Welding through a table of points, for volumes so long along an axis that
// neighbouring grid positions round to the same float and only the points'
// values can tell them apart.

// Index in the welded vertex list of each distinct point seen. Open addressing
// with linear probing on std::hash<XYZ>: it answers exactly as a
// std::unordered_map would, without an allocation per entry. Slots keep their
// hash so that growing needs no rehashing of points.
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

class PointWelder {
 public:
  PointWelder(const at::TensorAccessor<float, 3>& vol, float threshold, VertexList& vertices, FaceList& faces)
      : data_(vol.data()), stride0_(vol.stride(0)), stride1_(vol.stride(1)), threshold_(threshold),
        vertices_(vertices), faces_(faces) {
    for (int k = 0; k < 8; ++k) {
      corner_offset_[k] = kCornerOffset[k][2] * stride0_ + kCornerOffset[k][1] * stride1_ + kCornerOffset[k][0];
    }
  }

  void begin_slice(int64_t) {}
  void end_slice(int64_t) { check_face_count(faces_); }
  void begin_row(int64_t, int64_t) {}

  void cell(int64_t x, int64_t y, int64_t z, int) {
    const float* lowest = data_ + z * stride0_ + y * stride1_ + x;
    GRIDCELL grid;
    for (int k = 0; k < 8; ++k) {
      grid.val[k] = lowest[corner_offset_[k]];
      grid.p[k] = XYZ(static_cast<float>(x + kCornerOffset[k][0]), static_cast<float>(y + kCornerOffset[k][1]),
                      static_cast<float>(z + kCornerOffset[k][2]));
    }
    TRIANGLE tris[16];
    const int ntris = Polygonise(grid, threshold_, tris);
    for (int t = 0; t < ntris; ++t) {
      for (const XYZ& v : tris[t].p) faces_.push_back(static_cast<int32_t>(weld(v)));
    }
  }

 private:
  uint32_t weld(const XYZ& v) {
    // A NaN point equals nothing, not even an earlier copy of itself.
    if (std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z)) return append_vertex(vertices_, v);
    const size_t hash = std::hash<XYZ>()(v);
    uint32_t index = uniqueVertices_.find(v, hash);
    if (index == PointIndex::kNone) {
      index = append_vertex(vertices_, v);
      uniqueVertices_.insert(v, hash, index);
    }
    return index;
  }

  const float* data_;
  int64_t stride0_, stride1_;
  float threshold_;
  VertexList& vertices_;
  FaceList& faces_;
  int64_t corner_offset_[8];
  PointIndex uniqueVertices_;
};

// ---------------------------------------------------------------------------

void mcubes_method(const at::TensorAccessor<float, 3>& vol, VertexList& vertices, FaceList& faces,
                   float threshold) {
  const int64_t D0 = vol.size(0), D1 = vol.size(1), D2 = vol.size(2);
  if (D0 < 2 || D1 < 2 || D2 < 2) return;  // no cells
  if (std::max({D0, D1, D2}) <= kExactFloatIntegers) {
    GridWelder welder(vol, threshold, vertices, faces);
    visit_crossed_cells(vol, threshold, welder);
  } else {
    PointWelder welder(vol, threshold, vertices, faces);
    visit_crossed_cells(vol, threshold, welder);
  }
}

std::vector<at::Tensor> mcubes_cpu(at::Tensor vol, float threshold) {
  CHECK_CPU(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_DIM(vol, 3);

  const auto vol_view = vol.accessor<float, 3>();
  VertexList vertices;
  FaceList faces;
  mcubes_method(vol_view, vertices, faces, threshold);

  const int64_t Nv = static_cast<int64_t>(vertices.size());
  const int64_t Nf = static_cast<int64_t>(faces.size() / 3);
  // The lists become the tensors' storage: (x, y, z) rows and index triples.
  static_assert(sizeof(XYZ) == 3 * sizeof(float));
  at::Tensor vert_tensor = vertices.release_as_tensor({Nv, 3}, torch::kFloat32);
  at::Tensor face_tensor = faces.release_as_tensor({Nf, 3}, torch::kInt32);
  return {vert_tensor, face_tensor};
}
