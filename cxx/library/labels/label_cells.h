// The per-cell rules of the label mesher, for the CPU pass and the device
// kernels alike. A cell is the cube of eight samples whose lowest corner is
// (x, y, z); positions inside it are doubled, so that corners, edge
// midpoints, face centres and the cell centre are all whole numbers in
// [0, 2]. A label id is the bits of its sample (Bits: uint8_t to uint64_t),
// compared for equality, and ordered as unsigned integers only to break ties.
#pragma once

#include <cstdint>

#include "../../host_device.h"
#include "../marching_cubes/cases.h"

namespace label_cells {

enum class Method : int64_t { marching_cubes = 0, surface_nets = 1 };

// Vertex slots per sample. Marching cubes: the midpoints of the x-, y- and
// z-edge that start at the sample, the centres of the cell faces whose
// lowest corner it is (normal x, y, z), and the centre of its cell. Surface
// nets: one vertex per piece of its cell (net_pieces).
constexpr int MC_SLOTS = 7;

// The tables below are functions, so that device code reads them too.

// Coordinate a (x, y, z) of corner c of a cell in the tables' numbering.
TESSAVOX_HOST_DEVICE inline int corner(int c, int a) {
  if (a == 0) return (c & 3) == 1 || (c & 3) == 2;
  return a == 1 ? c >> 2 : (c >> 1) & 1;
}

// Corner k (0 or 1) of edge e in the tables' numbering.
TESSAVOX_HOST_DEVICE inline int edge_corner(int e, int k) {
  if (e >= 8) return k ? e - 4 : e - 8;
  const int ring = e & 4;
  return k ? ring + ((e + 1) & 3) : e;
}

// Corner i of cell face f in cyclic order; faces x = 0, x = 1, y = 0, y = 1,
// z = 0, z = 1.
TESSAVOX_HOST_DEVICE inline int face_corner(int f, int i) {
  constexpr int FACE[6][4] = {{0, 3, 7, 4}, {1, 2, 6, 5}, {0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 2, 6, 7}};
  return FACE[f][i];
}

// The label that keeps its corners joined on a cell face where two labels
// alternate: not the background, else the larger id.
template <typename Bits>
TESSAVOX_HOST_DEVICE inline Bits joined_label(Bits a, Bits b, Bits background) {
  if (a == background) return b;
  if (b == background) return a;
  return a > b ? a : b;
}

template <typename Bits>
TESSAVOX_HOST_DEVICE inline bool all_equal(const Bits* labels, int count) {
  bool equal = true;
  for (int i = 1; i < count; ++i) equal = equal && labels[i] == labels[0];
  return equal;
}

template <typename Bits>
TESSAVOX_HOST_DEVICE inline int distinct_labels(const Bits* labels, int count) {
  if (all_equal(labels, count)) return 1;
  int distinct = 0;
  for (int i = 0; i < count; ++i) {
    bool seen = false;
    for (int j = 0; j < i && !seen; ++j) seen = labels[j] == labels[i];
    distinct += !seen;
  }
  return distinct;
}

// How the walls cross a cell face whose corners hold `face` (cyclic order).
// Two labels, or three with one of them on both ends of a diagonal, give
// segments between edge midpoints; otherwise every crossed edge's midpoint
// joins the face's centre.
template <typename Bits>
TESSAVOX_HOST_DEVICE inline bool face_has_centre(const Bits face[4]) {
  const int distinct = distinct_labels(face, 4);
  if (distinct <= 2) return false;
  return distinct == 4 || (face[0] != face[2] && face[1] != face[3]);
}

// A segment of a wall on a cell face, from u to v (doubled positions), and
// the corners (of the cell) at the two ends of the edge that holds u.
struct Segment {
  int u[3];
  int v[3];
  int away;  // the corner whose label the wall's normal points away from
  int into;
};

TESSAVOX_HOST_DEVICE inline void edge_midpoint(int a, int b, int p[3]) {
  for (int i = 0; i < 3; ++i) p[i] = corner(a, i) + corner(b, i);
}

// Calls segment(Segment) for each wall segment on face f of a cell whose
// corners hold `corners`.
template <typename Bits, typename Sink>
TESSAVOX_HOST_DEVICE inline void face_segments(const Bits corners[8], int f, Bits background, Sink& segment) {
  Bits face[4];
  for (int i = 0; i < 4; ++i) face[i] = corners[face_corner(f, i)];
  const int distinct = distinct_labels(face, 4);
  if (distinct == 1) return;
  if (face_has_centre(face)) {
    int centre[3];
    edge_midpoint(face_corner(f, 0), face_corner(f, 2), centre);
    for (int i = 0; i < 4; ++i) {
      const int a = face_corner(f, i), b = face_corner(f, (i + 1) % 4);
      if (corners[a] == corners[b]) continue;
      Segment s{{0, 0, 0}, {centre[0], centre[1], centre[2]}, a, b};
      edge_midpoint(a, b, s.u);
      segment(s);
    }
    return;
  }
  const bool diagonal = face[0] == face[2] || face[1] == face[3];
  if (diagonal && (face[0] != face[1])) {
    // Alternating corners: cut off each corner that is not of the joined label.
    const Bits joined =
        face[0] == face[2] && face[1] == face[3] ? joined_label(face[0], face[1], background)
        : face[0] == face[2]                     ? face[0]
                                                 : face[1];
    for (int i = 0; i < 4; ++i) {
      if (face[i] == joined) continue;
      const int before = face_corner(f, (i + 3) % 4), cut = face_corner(f, i), after = face_corner(f, (i + 1) % 4);
      Segment s{};
      edge_midpoint(before, cut, s.u);
      edge_midpoint(cut, after, s.v);
      s.away = before;
      s.into = cut;
      segment(s);
    }
    return;
  }
  // Two labels, two crossed edges.
  Segment s{};
  bool first = true;
  for (int i = 0; i < 4; ++i) {
    const int a = face_corner(f, i), b = face_corner(f, (i + 1) % 4);
    if (corners[a] == corners[b]) continue;
    if (first) {
      edge_midpoint(a, b, s.u);
      s.away = a;
      s.into = b;
      first = false;
    } else {
      edge_midpoint(a, b, s.v);
    }
  }
  segment(s);
}

// The triangle (centre, u, v) of a segment, wound so that its normal points
// from corner `away` into corner `into`: whether u and v must be swapped.
TESSAVOX_HOST_DEVICE inline bool swap_segment(const Segment& s) {
  int a[3], b[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = s.u[i] - 1;
    b[i] = s.v[i] - 1;
  }
  const int normal[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  int along = 0;
  for (int i = 0; i < 3; ++i) along += normal[i] * (corner(s.into, i) - corner(s.away, i));
  return along < 0;
}

// The corner of a cell at offsets (x, y, z), each 0 or 1.
TESSAVOX_HOST_DEVICE inline int corner_at(int x, int y, int z) {
  int found = 0;
  for (int c = 0; c < 8; ++c) found = corner(c, 0) == x && corner(c, 1) == y && corner(c, 2) == z ? c : found;
  return found;
}

// Edge i of cell face f: between its corners i and i + 1 (cyclic).
TESSAVOX_HOST_DEVICE inline int face_edge(int f, int i) {
  constexpr int EDGES[6][4] = {{3, 11, 7, 8}, {1, 10, 5, 9}, {0, 1, 2, 3}, {4, 5, 6, 7}, {0, 9, 4, 8}, {2, 10, 6, 11}};
  return EDGES[f][i];
}

// The edge of a cell between corners a and b (neighbours on the cube).
TESSAVOX_HOST_DEVICE inline int edge_between(int a, int b) {
  int found = 0;
  for (int e = 0; e < 12; ++e) {
    const int p = edge_corner(e, 0), q = edge_corner(e, 1);
    found = (p == a && q == b) || (p == b && q == a) ? e : found;
  }
  return found;
}

// Corner sets as bits x + 2y + 4z of their corners' offsets, so that a
// step along an axis is a shift.
TESSAVOX_HOST_DEVICE inline unsigned grid_bit(int c) {
  return 1u << (corner(c, 0) + 2 * corner(c, 1) + 4 * corner(c, 2));
}

TESSAVOX_HOST_DEVICE inline unsigned step_x(unsigned s) { return ((s & 0x55u) << 1) | ((s & 0xAAu) >> 1); }
TESSAVOX_HOST_DEVICE inline unsigned step_y(unsigned s) { return ((s & 0x33u) << 2) | ((s & 0xCCu) >> 2); }
TESSAVOX_HOST_DEVICE inline unsigned step_z(unsigned s) { return ((s << 4) | (s >> 4)) & 0xFFu; }

// Whether the corners `corners` (grid bits, not none) are one group, joined
// along the cube's edges, or across the diagonals of its faces too.
TESSAVOX_HOST_DEVICE inline bool one_group(unsigned corners, bool across_faces) {
  unsigned group = corners & (~corners + 1u), grown = 0;
  while (grown != group) {
    grown = group;
    const unsigned x = step_x(group), y = step_y(group), z = step_z(group);
    unsigned next = group | x | y | z;
    if (across_faces) next |= step_y(x) | step_z(x) | step_z(y);
    group = next & corners;
  }
  return group == corners;
}

// Whether a cell holds two labels whose corners are each one group (the
// joined label's across face diagonals too): then the wall between them is
// one sheet, the common case, found without grouping the edges.
template <typename Bits>
TESSAVOX_HOST_DEVICE inline bool one_wall(const Bits corners[8], Bits background) {
  Bits other = corners[0];
  unsigned first = 0;
  for (int c = 0; c < 8; ++c) {
    first |= corners[c] == corners[0] ? grid_bit(c) : 0u;
    other = corners[c] != corners[0] ? corners[c] : other;
  }
  for (int c = 0; c < 8; ++c) {
    if (corners[c] != corners[0] && corners[c] != other) return false;
  }
  const bool first_joined = joined_label(corners[0], other, background) == corners[0];
  return one_group(first, first_joined) && one_group(~first & 0xFFu, !first_joined);
}

// Most surface nets vertices of one cell: each piece bounds a corner or more
// with at least three crossed edges.
constexpr int MOST_PIECES = 4;

// The pieces of a surface nets cell: the edges between two labels, grouped
// as the walls join them on the cell's faces. A face where one label holds a
// diagonal (the joined label, if both do) keeps that label's corners joined
// and cuts off each other corner, so its two edges join; any other face
// joins all its crossed edges. piece[e] is the piece of edge e (numbered in
// the order of their lowest edges), -1 for an edge between samples of one
// label; returns the number of pieces.
template <typename Bits>
TESSAVOX_HOST_DEVICE inline int net_pieces(const Bits corners[8], Bits background, int8_t piece[12]) {
  if (one_wall(corners, background)) {
    for (int e = 0; e < 12; ++e) piece[e] = corners[edge_corner(e, 0)] == corners[edge_corner(e, 1)] ? -1 : 0;
    return 1;
  }
  int8_t parent[12];
  for (int e = 0; e < 12; ++e) parent[e] = static_cast<int8_t>(e);
  auto root = [&](int e) {
    while (parent[e] != e) e = parent[e];
    return e;
  };
  auto join = [&](int a, int b) {
    const int ra = root(a), rb = root(b);
    parent[ra > rb ? ra : rb] = static_cast<int8_t>(ra > rb ? rb : ra);
  };
  for (int f = 0; f < 6; ++f) {
    Bits face[4];
    int edges[4];
    for (int i = 0; i < 4; ++i) {
      face[i] = corners[face_corner(f, i)];
      edges[i] = face_edge(f, i);
    }
    const bool first_diagonal = face[0] == face[2], second_diagonal = face[1] == face[3];
    if (first_diagonal || second_diagonal) {
      const Bits joined = first_diagonal && second_diagonal ? joined_label(face[0], face[1], background)
                          : first_diagonal                  ? face[0]
                                                            : face[1];
      for (int i = 0; i < 4; ++i) {
        if (face[i] != joined) join(edges[(i + 3) % 4], edges[i]);
      }
      continue;
    }
    int first = -1;
    for (int i = 0; i < 4; ++i) {
      if (face[i] == face[(i + 1) % 4]) continue;
      if (first < 0) first = edges[i];
      join(first, edges[i]);
    }
  }
  int8_t number[12];
  int count = 0;
  for (int e = 0; e < 12; ++e) {
    number[e] = -1;
    piece[e] = -1;
    if (corners[edge_corner(e, 0)] == corners[edge_corner(e, 1)]) continue;
    const int r = root(e);
    if (number[r] < 0) number[r] = static_cast<int8_t>(count++);
    piece[e] = number[r];
  }
  return count;
}

// The case table's index of a marching cubes cell of two labels: its
// corners not of the joined label, as bits; `joined` and `rest` receive the
// two labels.
template <typename Bits>
TESSAVOX_HOST_DEVICE inline unsigned two_label_case(const Bits corners[8], Bits background, Bits& joined, Bits& rest) {
  Bits other = corners[0];
  for (int c = 1; c < 8; ++c) other = corners[c] != corners[0] ? corners[c] : other;
  joined = joined_label(corners[0], other, background);
  rest = joined == corners[0] ? other : corners[0];
  unsigned cube = 0;
  for (int c = 0; c < 8; ++c) cube |= unsigned(corners[c] != joined) << c;
  return cube;
}

// The triangles of a marching cubes cell. vertex(p) gives the number of the
// vertex at doubled position p; triangle(v0, v1, v2, away, into) receives
// each one, wound so that its normal points from label `away` into `into`.
// A cell of two labels is the table's case for the joined label (its corners
// are the ones not below), so that it equals per-label marching cubes; a
// cell of more joins the walls on its faces to its centre.
template <typename Bits, typename Vertex, typename Triangle>
TESSAVOX_HOST_DEVICE inline void marching_cubes_cell(const Bits corners[8], Bits background, const int8_t* cases,
                                                     Vertex& vertex, Triangle& triangle) {
  const int distinct = distinct_labels(corners, 8);
  if (distinct == 1) return;
  if (distinct == 2) {
    Bits joined, rest;
    const unsigned cube = two_label_case(corners, background, joined, rest);
    const int8_t* edges = mesh_rows::case_edges(cases, cube);
    const int count = mesh_rows::case_triangles(cases, cube);
    for (int t = 0; t < count; ++t) {
      int64_t v[3];
      for (int k = 0; k < 3; ++k) {
        int p[3];
        edge_midpoint(edge_corner(edges[3 * t + k], 0), edge_corner(edges[3 * t + k], 1), p);
        v[k] = vertex(p);
      }
      // The table's normals point into the corners that are not below, the
      // joined label's: reversed, they point away from it.
      triangle(v[0], v[2], v[1], joined, rest);
    }
    return;
  }
  const int centre[3] = {1, 1, 1};
  const int64_t middle = vertex(centre);
  auto fan = [&](const Segment& s) {
    const int64_t u = vertex(s.u), v = vertex(s.v);
    if (swap_segment(s)) {
      triangle(middle, v, u, corners[s.away], corners[s.into]);
    } else {
      triangle(middle, u, v, corners[s.away], corners[s.into]);
    }
  };
  for (int f = 0; f < 6; ++f) face_segments(corners, f, background, fan);
}

}  // namespace label_cells
