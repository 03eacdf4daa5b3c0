// The CPU's row walk of marching cubes, on bit planes: the same counts,
// vertices, faces and keys as row_walk.h, in the same order, bit for bit.
//
// classify_row first turns each sample row into one bit per sample, set when
// the sample is below the level (row_walk.h's rule: NaN never is), packed
// into 64-bit words. The row walks then work on whole words of four rows,
// (k, j), (k + 1, j), (k, j + 1) and (k + 1, j + 1):
//   - crossed x-edges of a row are bits ^ (bits >> 1), crossed y- and z-edges
//     the XOR of the row with the next row along y or z;
//   - a cell is mixed, and so gives triangles, unless its eight corners are
//     all set or all clear;
//   - counts are popcounts of those words; the writer visits their set bits
//     only (count trailing zeros), and a vertex's number is its row's first
//     number plus the popcount of the crossed edges before it.
// So the walks pay for each word and each crossing rather than each sample.
// Vertex positions come from row_walk.h's crossing_weight with its operands,
// which the device computes too. Vertex normals, when asked for, are written
// with the vertices, while their samples are in the caches: edge_normal of
// the vertex's edge and weight, as the device's pass over the edge keys takes
// them, computed for a row's vertices along each axis as one run
// (normal_batch.h). The plain mesh is compiled without any of their work.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "../../cpu_features.h"
#include "../vertex_normals/normal_batch.h"
#include "row_walk.h"

namespace mesh_planes {

using mesh_rows::BlockPlacement;
using mesh_rows::MeshOutput;
using mesh_rows::VolumeShape;

using Word = uint64_t;
constexpr int64_t WORD_BITS = 64;

inline int64_t words_per_row(int64_t nx) { return (nx + WORD_BITS - 1) / WORD_BITS; }

// The bits of samples [0, count) of a chunk of at most a word's worth: bit b
// set when sample b lies below the level, NaN never. On x86-64 the compares
// run four (float) or two (double) at a time into a movemask, which every
// x86-64 processor has.
#if defined(TESSAVOX_SSE2)
inline Word below_bits(const float* samples, int64_t count, float level) {
  Word bits = 0;
  const __m128 levels = _mm_set1_ps(level);
  int64_t b = 0;
  for (; b + 4 <= count; b += 4) {
    bits |= static_cast<Word>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(samples + b), levels))) << b;
  }
  for (; b < count; ++b) bits |= static_cast<Word>(samples[b] < level) << b;
  return bits;
}

inline Word below_bits(const double* samples, int64_t count, double level) {
  Word bits = 0;
  const __m128d levels = _mm_set1_pd(level);
  int64_t b = 0;
  for (; b + 2 <= count; b += 2) {
    bits |= static_cast<Word>(_mm_movemask_pd(_mm_cmplt_pd(_mm_loadu_pd(samples + b), levels))) << b;
  }
  for (; b < count; ++b) bits |= static_cast<Word>(samples[b] < level) << b;
  return bits;
}
#else
template <typename scalar_t>
Word below_bits(const scalar_t* samples, int64_t count, scalar_t level) {
  Word bits = 0;
  for (int64_t b = 0; b < count; ++b) bits |= static_cast<Word>(samples[b] < level) << b;
  return bits;
}
#endif

// The bits of one sample row: bit i % 64 of word i / 64 is set when sample i
// lies below the level. Bits past the row's end are clear.
template <typename scalar_t>
void classify_row(const scalar_t* samples, int64_t nx, scalar_t level, Word* bits) {
  for (int64_t start = 0; start < nx; start += WORD_BITS) {
    bits[start / WORD_BITS] = below_bits(samples + start, std::min(WORD_BITS, nx - start), level);
  }
}

// Bytes of samples past the row being classified that are asked for ahead
// of time: the processor's own prefetching stops at each 4 KiB page.
constexpr int64_t CLASSIFY_AHEAD_BYTES = 1024;

// classify_row over rows [r0, r1) of a volume of `rows` rows of nx samples,
// into planes of `words` words per row.
template <typename scalar_t>
void classify_rows(const scalar_t* samples, int64_t nx, int64_t rows, int64_t r0, int64_t r1, scalar_t level,
                   Word* planes, int64_t words) {
  constexpr int64_t LINE = 64 / sizeof(scalar_t);  // samples per cache line
  const int64_t ahead = (CLASSIFY_AHEAD_BYTES / static_cast<int64_t>(sizeof(scalar_t)) + nx - 1) / nx;
  for (int64_t row = r0; row < r1; ++row) {
    if (row + ahead < rows) {
      for (int64_t i = 0; i < nx; i += LINE) prefetch(samples + (row + ahead) * nx + i);
    }
    classify_row(samples + row * nx, nx, level, planes + row * words);
  }
}

// Bits [begin, end) of word w of a row, as a mask.
inline Word column_mask(int64_t w, int64_t begin, int64_t end) {
  const int64_t low = std::clamp<int64_t>(begin - w * WORD_BITS, 0, WORD_BITS);
  const int64_t high = std::clamp<int64_t>(end - w * WORD_BITS, 0, WORD_BITS);
  const Word below_high = high == WORD_BITS ? ~Word(0) : (Word(1) << high) - 1;
  const Word below_low = low == WORD_BITS ? ~Word(0) : (Word(1) << low) - 1;
  return below_high & ~below_low;
}

// Bit s: bit s + 1 of the row, continuing into word w + 1.
inline Word next_bits(const Word* row, int64_t w, int64_t words) {
  return row[w] >> 1 | (w + 1 < words ? row[w + 1] << (WORD_BITS - 1) : 0);
}

// Everything the row walks read.
template <typename scalar_t>
struct PlaneVolume {
  const scalar_t* samples;  // [Nz, Ny, Nx]
  const Word* planes;       // [Nz, Ny, words]
  VolumeShape shape;
  int64_t words;            // per row
  scalar_t level;
  const int8_t* cases;      // mesh_rows::CaseTable entries
  const uint8_t* cell_mask; // [Nz, Ny, Nx] or null
  BlockPlacement block;
};

// The planes of the four rows of row r, as row_quad picks them: a row beyond
// the volume is replaced by row r, whose edges towards it then never cross.
struct PlaneQuad {
  const Word* rows[4];  // (k, j), (k + 1, j), (k, j + 1), (k + 1, j + 1)
  int64_t index[4];     // their row numbers
};

template <typename scalar_t>
PlaneQuad plane_quad(const PlaneVolume<scalar_t>& volume, int64_t row) {
  const mesh_rows::RowQuad<scalar_t> quad = mesh_rows::row_quad(volume.samples, volume.shape, row);
  PlaneQuad planes{};
  for (int q = 0; q < 4; ++q) {
    planes.index[q] = quad.index[q];
    planes.rows[q] = volume.planes + quad.index[q] * volume.words;
  }
  return planes;
}

// The crossings and mixed cells of word w of a quad, masked to the columns
// of the row's extent whose edges and cells are meshed.
struct WordCrossings {
  Word x[4];        // crossed x-edges of each row of the quad
  Word y[2];        // crossed y-edges of rows (k, j) and (k + 1, j)
  Word z[2];        // crossed z-edges of rows (k, j) and (k, j + 1)
  Word cells;       // mixed cells
  Word corners[8];  // bit s of corners[c]: corner c of the cell at bit s, in the tables' corner numbering
};

// The rows after the first are looked at only when the row has cells.
inline WordCrossings word_crossings(const PlaneQuad& quad, int64_t w, int64_t words,
                                    const mesh_rows::RowExtent& extent, bool cells) {
  // x-edges and cells lie in [begin, end), y- and z-edges in [begin, end].
  const Word x_columns = column_mask(w, extent.begin, extent.end);
  const Word yz_columns = column_mask(w, extent.begin, extent.end + 1);
  Word left[4], right[4];  // each row's bits at the cells' columns i and i + 1
  for (int q = 0; q < (cells ? 4 : 1); ++q) {
    left[q] = quad.rows[q][w];
    right[q] = next_bits(quad.rows[q], w, words);
  }
  // Every field is set on each path below: `WordCrossings c{}` compiled to a
  // string store whose start-up cost was a quarter of the writer's time on
  // smooth volumes.
  WordCrossings c;
  c.x[0] = (left[0] ^ right[0]) & x_columns;
  c.y[0] = extent.y_edges ? (left[0] ^ quad.rows[2][w]) & yz_columns : 0;
  c.z[0] = extent.z_edges ? (left[0] ^ quad.rows[1][w]) & yz_columns : 0;
  if (!cells) {
    std::fill_n(c.x + 1, 3, Word(0));
    c.y[1] = c.z[1] = c.cells = 0;
    std::fill_n(c.corners, 8, Word(0));
    return c;
  }
  for (int q = 1; q < 4; ++q) c.x[q] = (left[q] ^ right[q]) & x_columns;
  c.y[1] = (left[1] ^ left[3]) & yz_columns;
  c.z[1] = (left[2] ^ left[3]) & yz_columns;
  const Word any = left[0] | left[1] | left[2] | left[3] | right[0] | right[1] | right[2] | right[3];
  const Word all = left[0] & left[1] & left[2] & left[3] & right[0] & right[1] & right[2] & right[3];
  c.cells = any & ~all & x_columns;
  // As row_walk.h's cube_index numbers the corners.
  const Word corners[8] = {left[0], right[0], right[1], left[1], left[2], right[2], right[3], left[3]};
  std::copy(corners, corners + 8, c.corners);
  return c;
}

// The cube index of each mixed cell of a word, at cubes[s] for the cell at
// bit s: for each byte of cells that holds a mixed one, an 8x8 bit-matrix
// transpose turns the corners' bytes (bit i of byte c: corner c of cell i)
// into the cells' indices (bit c of byte i).
inline void cell_cubes(const WordCrossings& c, uint8_t* cubes) {
  for (int b = 0; b < WORD_BITS / 8; ++b) {
    if ((c.cells >> 8 * b & 0xFF) == 0) continue;
    Word m = 0;
    for (int corner = 0; corner < 8; ++corner) m |= (c.corners[corner] >> 8 * b & 0xFF) << 8 * corner;
    Word t = (m ^ m >> 7) & 0x00AA00AA00AA00AAULL;
    m ^= t ^ t << 7;
    t = (m ^ m >> 14) & 0x0000CCCC0000CCCCULL;
    m ^= t ^ t << 14;
    t = (m ^ m >> 28) & 0x00000000F0F0F0F0ULL;
    m ^= t ^ t << 28;
    for (int i = 0; i < 8; ++i) cubes[8 * b + i] = static_cast<uint8_t>(m >> 8 * i);
  }
}

inline bool cell_kept(const uint8_t* cell_mask, int64_t row, int64_t nx, int64_t i) {
  return mesh_rows::cell_kept(cell_mask, row, nx, i);
}

// The words of the row's columns that hold meshed edges: [first, last).
struct WordSpan {
  int64_t first, last;
};

inline WordSpan word_span(const mesh_rows::RowExtent& extent) {
  return {extent.begin / WORD_BITS, extent.end / WORD_BITS + 1};
}

// Counts row r's crossed x-, y- and z-edges and its triangles into counts
// [COUNT_FIELDS, rows], as count_row does.
template <typename scalar_t>
void count_plane_row(const PlaneVolume<scalar_t>& volume, int64_t row, int64_t* counts) {
  const VolumeShape shape = volume.shape;
  const mesh_rows::RowExtent extent = mesh_rows::row_extent(volume.block, shape, row);
  const PlaneQuad quad = plane_quad(volume, row);
  const bool cells = extent.cells && quad.index[1] != row && quad.index[2] != row;
  int64_t x = 0, y = 0, z = 0, triangles = 0;
  if (extent.any) {
    const WordSpan span = word_span(extent);
    for (int64_t w = span.first; w < span.last; ++w) {
      const WordCrossings c = word_crossings(quad, w, volume.words, extent, cells);
      x += std::popcount(c.x[0]);
      y += std::popcount(c.y[0]);
      z += std::popcount(c.z[0]);
      if (c.cells == 0) continue;
      uint8_t cubes[WORD_BITS];
      cell_cubes(c, cubes);
      for (Word mixed = c.cells; mixed != 0; mixed &= mixed - 1) {
        const int s = std::countr_zero(mixed);
        if (!cell_kept(volume.cell_mask, row, shape.nx, w * WORD_BITS + s)) continue;
        triangles += mesh_rows::case_triangles(volume.cases, cubes[s]);
      }
    }
  }
  const int64_t rows = shape.rows();
  counts[mesh_rows::X_VERTICES * rows + row] = x;
  counts[mesh_rows::Y_VERTICES * rows + row] = y;
  counts[mesh_rows::Z_VERTICES * rows + row] = z;
  counts[mesh_rows::TRIANGLES * rows + row] = triangles;
}

// Whether row r has vertices or triangles, from its counts.
inline bool row_has_output(const int64_t* counts, int64_t rows, int64_t row) {
  bool any = false;
  for (int64_t f = mesh_rows::X_VERTICES; f < mesh_rows::COUNT_FIELDS; ++f) any = any || counts[f * rows + row] != 0;
  return any;
}

// Rows ahead of the one being written whose samples are fetched early.
constexpr int64_t PREFETCH_ROWS = 4;

// The rows around row r = (k, j) that its vertices read, as (dk, dj): the
// first three those of their positions, all of them those of their normals,
// whose central differences reach one row below and two above along y and z.
constexpr int POSITION_ROWS = 3;
constexpr int NORMAL_ROWS = 10;
constexpr int8_t ROWS_READ[NORMAL_ROWS][2] = {{0, 0}, {1, 0}, {0, 1},  {-1, 0}, {2, 0},
                                              {0, -1}, {0, 2}, {1, -1}, {1, 1},  {-1, 1}};

// Asks the processor to start loading the samples that row r's vertices are
// interpolated from, and with normals those of their differences: where its
// bits differ from the next sample's along x, y or z. The writer reads them
// long after classify_row did, when they have left the caches, and only
// there, so the hardware does not foresee them. A row beyond the volume is
// replaced by row r.
template <typename scalar_t>
void prefetch_crossings(const PlaneVolume<scalar_t>& volume, int64_t row, bool normals) {
  constexpr int LINE = 64 / sizeof(scalar_t);  // samples per cache line
  const PlaneQuad quad = plane_quad(volume, row);
  const VolumeShape shape = volume.shape;
  const int64_t k = row / shape.ny, j = row % shape.ny;
  const int count = normals ? NORMAL_ROWS : POSITION_ROWS;
  const scalar_t* samples[NORMAL_ROWS];
  for (int q = 0; q < count; ++q) {
    const int64_t rk = k + ROWS_READ[q][0], rj = j + ROWS_READ[q][1];
    const bool inside = 0 <= rk && rk < shape.nz && 0 <= rj && rj < shape.ny;
    samples[q] = volume.samples + (inside ? rk * shape.ny + rj : row) * shape.nx;
  }
  for (int64_t w = 0; w < volume.words; ++w) {
    const Word own = quad.rows[0][w];
    Word crossed = (own ^ next_bits(quad.rows[0], w, volume.words)) | (own ^ quad.rows[1][w]) | (own ^ quad.rows[2][w]);
    while (crossed != 0) {
      const int s = std::countr_zero(crossed);
      for (int q = 0; q < count; ++q) prefetch(samples[q] + w * WORD_BITS + s);
      crossed = s + LINE < WORD_BITS ? crossed & ~Word(0) << (s + LINE) : 0;
    }
  }
}

// Where the writer puts the vertex normals, and how it takes them.
template <typename scalar_t>
struct NormalOutput {
  scalar_t* normals;  // [V, 3], or null for none
  NormalFrame<scalar_t> frame;
};

// Triangles that a cell writes whatever its case: each cell has one to five,
// and a loop over its own count mispredicts about once a cell on noisy
// volumes. The ones past the count are overwritten by the next cell's.
constexpr int WRITTEN_TRIANGLES = 4;

// Writes row r's vertices and triangles at the places the running sums of
// the counts give them, as write_row does, and with WITH_NORMALS their
// normals.
template <bool WITH_NORMALS, typename scalar_t, typename index_t>
void write_plane_row(const PlaneVolume<scalar_t>& volume, int64_t row, const int64_t* counts, const int64_t* sums,
                     scalar_t* vertices, const MeshOutput<index_t>& out, const NormalOutput<scalar_t>& normals) {
  using namespace mesh_rows;
  const VolumeShape shape = volume.shape;
  const int64_t rows = shape.rows();
  const RowExtent extent = row_extent(volume.block, shape, row);
  if (!extent.any || !row_has_output(counts, rows, row)) return;
  const PlaneQuad quad = plane_quad(volume, row);
  const bool cells = extent.cells && quad.index[1] != row && quad.index[2] != row;
  // The number of the first vertex of each kind still to come in the word.
  EdgeVertices next = row_first_vertices(counts, sums, rows, quad.index);
  const int64_t triangles_end = sums[TRIANGLES * rows + row];
  int64_t triangle = triangles_end - counts[TRIANGLES * rows + row];

  const int64_t k = row / shape.ny, j = row % shape.ny;
  const scalar_t y = static_cast<scalar_t>(volume.block.offset[1] + j);
  const scalar_t z = static_cast<scalar_t>(volume.block.offset[0] + k);
  const scalar_t level = volume.level;
  const scalar_t* samples = volume.samples + row * shape.nx;
  const scalar_t* samples_y = volume.samples + quad.index[2] * shape.nx;
  const scalar_t* samples_z = volume.samples + quad.index[1] * shape.nx;
  const int64_t first_key = 3 * whole_index(volume.block, k, j, 0);
  const int second = out.flip ? 2 : 1;
  // The normals of the row's x-, y- and z-vertices, each a run of its own.
  const auto normals_from = [&](int64_t first) { return WITH_NORMALS ? normals.normals + 3 * first : nullptr; };
  [[maybe_unused]] NormalBatch<scalar_t> x_normals(normals.frame, normals_from(next.x[0]));
  [[maybe_unused]] NormalBatch<scalar_t> y_normals(normals.frame, normals_from(next.y[0]));
  [[maybe_unused]] NormalBatch<scalar_t> z_normals(normals.frame, normals_from(next.z[0]));
  const WordSpan span = word_span(extent);
  for (int64_t w = span.first; w < span.last; ++w) {
    const WordCrossings c = word_crossings(quad, w, volume.words, extent, cells);
    const int64_t column = w * WORD_BITS;
    int64_t v = next.x[0];
    for (Word bits = c.x[0]; bits != 0; bits &= bits - 1) {
      const int64_t i = column + std::countr_zero(bits);
      const scalar_t t = crossing_weight(samples[i], samples[i + 1], level);
      if constexpr (WITH_NORMALS) x_normals.add(volume.samples, row * shape.nx + i, {i, j, k}, 0, t);
      write_vertex(vertices, out, v++, static_cast<scalar_t>(volume.block.offset[2] + i) + t, y, z,
                   first_key + 3 * i);
    }
    v = next.y[0];
    for (Word bits = c.y[0]; bits != 0; bits &= bits - 1) {
      const int64_t i = column + std::countr_zero(bits);
      const scalar_t t = crossing_weight(samples[i], samples_y[i], level);
      if constexpr (WITH_NORMALS) y_normals.add(volume.samples, row * shape.nx + i, {i, j, k}, 1, t);
      write_vertex(vertices, out, v++, static_cast<scalar_t>(volume.block.offset[2] + i), y + t, z,
                   first_key + 3 * i + 1);
    }
    v = next.z[0];
    for (Word bits = c.z[0]; bits != 0; bits &= bits - 1) {
      const int64_t i = column + std::countr_zero(bits);
      const scalar_t t = crossing_weight(samples[i], samples_z[i], level);
      if constexpr (WITH_NORMALS) z_normals.add(volume.samples, row * shape.nx + i, {i, j, k}, 2, t);
      write_vertex(vertices, out, v++, static_cast<scalar_t>(volume.block.offset[2] + i), y, z + t,
                   first_key + 3 * i + 2);
    }
    uint8_t cubes[WORD_BITS];
    cell_cubes(c, cubes);
    for (Word mixed = c.cells; mixed != 0; mixed &= mixed - 1) {
      const int s = std::countr_zero(mixed);
      if (!cell_kept(volume.cell_mask, row, shape.nx, column + s)) continue;
      const unsigned cube = cubes[s];
      const int count = case_triangles(volume.cases, cube);
      // Vertex numbers at column i: the edges crossed before it in the word.
      const Word before = (Word(1) << s) - 1;
      EdgeVertices at;
      for (int q = 0; q < 4; ++q) at.x[q] = next.x[q] + std::popcount(c.x[q] & before);
      for (int q = 0; q < 2; ++q) {
        at.y[q] = next.y[q] + std::popcount(c.y[q] & before);
        at.z[q] = next.z[q] + std::popcount(c.z[q] & before);
      }
      const unsigned ys = static_cast<unsigned>((c.y[0] >> s & 1) | (c.y[1] >> s & 1) << 1);
      const unsigned zs = static_cast<unsigned>((c.z[0] >> s & 1) | (c.z[1] >> s & 1) << 2);
      const CellEdges edge_vertex = cell_edge_vertices(at, ys, zs);
      const int8_t* edges = case_edges(volume.cases, cube);
      index_t* faces = out.faces + 3 * triangle;
      // Triangles past the count may be written only where this row's own
      // triangles still follow.
      if (triangle + WRITTEN_TRIANGLES <= triangles_end) {
        write_triangles(edges, WRITTEN_TRIANGLES, edge_vertex, second, faces);
        const int rest = count - WRITTEN_TRIANGLES;
        if (rest > 0) {
          write_triangles(edges + 3 * WRITTEN_TRIANGLES, rest, edge_vertex, second, faces + 3 * WRITTEN_TRIANGLES);
        }
      } else {
        write_triangles(edges, count, edge_vertex, second, faces);
      }
      triangle += count;
    }
    for (int q = 0; q < 4; ++q) next.x[q] += std::popcount(c.x[q]);
    for (int q = 0; q < 2; ++q) {
      next.y[q] += std::popcount(c.y[q]);
      next.z[q] += std::popcount(c.z[q]);
    }
  }
  if constexpr (WITH_NORMALS) {
    x_normals.write();
    y_normals.write();
    z_normals.write();
  }
}

// Counts rows [r0, r1).
template <typename scalar_t>
void count_plane_rows(const PlaneVolume<scalar_t>& volume, int64_t r0, int64_t r1, int64_t* counts) {
  for (int64_t row = r0; row < r1; ++row) count_plane_row(volume, row, counts);
}

// Writes rows [r0, r1), with WITH_NORMALS their normals, fetching the
// samples of the rows ahead.
template <bool WITH_NORMALS, typename scalar_t, typename index_t>
void write_plane_rows_of(const PlaneVolume<scalar_t>& volume, int64_t r0, int64_t r1, const int64_t* counts,
                         const int64_t* sums, scalar_t* vertices, const MeshOutput<index_t>& out,
                         const NormalOutput<scalar_t>& normals) {
  const int64_t rows = volume.shape.rows();
  for (int64_t row = r0; row < r1 + PREFETCH_ROWS; ++row) {
    const int64_t ahead = row;
    if (ahead < r1 && row_has_output(counts, rows, ahead)) prefetch_crossings(volume, ahead, WITH_NORMALS);
    const int64_t current = row - PREFETCH_ROWS;
    if (current >= r0) write_plane_row<WITH_NORMALS>(volume, current, counts, sums, vertices, out, normals);
  }
}

// Writes rows [r0, r1) and, where normals.normals is not null, their normals.
template <typename scalar_t, typename index_t>
void write_plane_rows(const PlaneVolume<scalar_t>& volume, int64_t r0, int64_t r1, const int64_t* counts,
                      const int64_t* sums, scalar_t* vertices, const MeshOutput<index_t>& out,
                      const NormalOutput<scalar_t>& normals) {
  if (normals.normals) {
    write_plane_rows_of<true>(volume, r0, r1, counts, sums, vertices, out, normals);
  } else {
    write_plane_rows_of<false>(volume, r0, r1, counts, sums, vertices, out, normals);
  }
}

}  // namespace mesh_planes
