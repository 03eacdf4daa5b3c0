// Welding through a table of points, for volumes so long along an axis that
// neighbouring grid positions round to the same float and only the points'
// values can tell them apart.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "cell_core.h"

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
