// Welding by grid position, for extents where grid positions are exact floats.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cell_core.h"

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
