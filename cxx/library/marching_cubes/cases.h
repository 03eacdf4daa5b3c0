// The library's case tables: for each cube index (bit c set when corner c
// of the cell lies below the level), the triangles of the cell as edge
// numbers. Only the classic tables today; another method's table, and its
// rule for the cases that can be triangulated two ways, belong here.
#pragma once

#include <cstdint>

#include "../../host_device.h"
#include "../../mc_tables.h"

namespace mesh_rows {

// Case table layout: for each of the 256 cube indices, 16 edge numbers (the
// triangles as triples, padded with edge 0, so that a writer may read a
// case's edges past its count), then the 256 triangle counts.
constexpr int64_t CASE_EDGES = 16;
constexpr int64_t CASE_TRIANGLE_COUNTS = 256 * CASE_EDGES;
constexpr int64_t CASE_TABLE_SIZE = CASE_TRIANGLE_COUNTS + 256;

struct CaseTable {
  int8_t entries[CASE_TABLE_SIZE];
};

constexpr CaseTable make_case_table() {
  CaseTable table{};
  for (int c = 0; c < 256; ++c) {
    int triangles = 0;
    for (int e = 0; e < CASE_EDGES; ++e) {
      const int edge = mc_tables::triTable[c][e];
      table.entries[c * CASE_EDGES + e] = static_cast<int8_t>(edge < 0 ? 0 : edge);
      if (e % 3 == 0 && edge >= 0) ++triangles;
    }
    table.entries[CASE_TRIANGLE_COUNTS + c] = static_cast<int8_t>(triangles);
  }
  return table;
}

// The triangles of case `cube` in the entries of a CaseTable.
TESSAVOX_HOST_DEVICE inline int case_triangles(const int8_t* cases, unsigned cube) {
  return cases[CASE_TRIANGLE_COUNTS + cube];
}

// Their edges, three per triangle.
TESSAVOX_HOST_DEVICE inline const int8_t* case_edges(const int8_t* cases, unsigned cube) {
  return cases + cube * CASE_EDGES;
}

}  // namespace mesh_rows
