// Merging the vertices of a marching cubes mesh that meet: one pass over the
// vertices finds those that sit on a sample; one pass over the faces, in
// place, points them at the first vertex of each sample, drops the faces that
// collapse and renumbers the rest. Most meshes have no such vertices, and the
// first pass alone runs.
//
// The vertices that move are tens where faces are millions, so the faces pass
// goes by blocks of faces, each summarised by bounds of its corners: a block
// whose bounds hold no moving vertex keeps all its faces, renumbered by one
// constant, the count of moving vertices below it (none before the first, so
// those blocks are only read). Only the blocks that may hold a moving vertex
// are looked at face by face.
#include "merge_vertices.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/scalar_tensor.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../cpu_features.h"
#include "../mesh_components/mesh_components.h"

namespace {

constexpr int64_t VERTICES_GRAIN = 1 << 16;
constexpr int64_t BLOCK_FACES = 256;
// Vertices ahead whose coordinates are requested from memory.
constexpr int64_t PREFETCH_VERTICES = 128;
constexpr int64_t BLOCKS_PER_RUN = 256;  // a run of faces per thread, of at least this many blocks
constexpr int64_t ROWS_PER_PIECE = 1 << 16;  // rows moved by one task
constexpr int64_t CORNERS_GRAIN = 1 << 16;

// The extents of the grid (x, y, z), and where each axis's positions start in sample_positions.
struct GridLayout {
  int64_t extent[3];
  int64_t positions_start[3];
};

// Adds (sample, vertex) to `found` for each vertex of [begin, end) that sits
// on a sample in world units; returns the first vertex whose grid position
// lies on no edge of the grid, or `end`. Its own function, so that the
// pointers and the layout stay in registers.
template <typename scalar_t>
int64_t find_on_samples(const scalar_t* world, const scalar_t* grid, const scalar_t* sample_positions,
                        const GridLayout layout, int64_t begin, int64_t end,
                        std::vector<std::pair<int64_t, int64_t>>& found) {
  for (int64_t v = begin; v < end; ++v) {
    const scalar_t* position = grid + 3 * v;
    int64_t along[3];
    int inside = 0, edge_axis = 0;  // how many coordinates lie inside an edge, and the last of them
    for (int a = 0; a < 3; ++a) {
      if (!(position[a] >= 0 && position[a] < static_cast<scalar_t>(layout.extent[a]))) return v;  // NaN too
      // A conversion, not std::floor, which is a call without SSE4.1.
      along[a] = static_cast<int64_t>(position[a]);
      const bool fraction = position[a] != static_cast<scalar_t>(along[a]);
      inside += fraction;
      edge_axis = fraction ? a : edge_axis;
    }
    if (inside == 1) {
      // Rounded in world units, a point inside an edge may land on an end.
      const int64_t lower = along[edge_axis];
      if (lower + 1 >= layout.extent[edge_axis]) return v;
      const scalar_t* positions = sample_positions + layout.positions_start[edge_axis];
      const scalar_t here = world[3 * v + edge_axis];
      if (here != positions[lower] && here != positions[lower + 1]) continue;
      along[edge_axis] += here == positions[lower + 1];
    } else if (inside > 1) {
      return v;
    }
    found.emplace_back(along[0] + layout.extent[0] * (along[1] + layout.extent[1] * along[2]), v);
  }
  return end;
}

// Whether each sample lies at its own index in world units, as it does
// without spacing or origin: then a vertex inside an edge has a fractional
// world coordinate there, which no sample has.
template <typename scalar_t>
bool samples_at_indices(const scalar_t* sample_positions, const GridLayout& layout) {
  for (int a = 0; a < 3; ++a) {
    // Past 2^24 float32 no longer tells a fraction from an integer.
    if (layout.extent[a] > (int64_t{1} << 24)) return false;
    for (int64_t i = 0; i < layout.extent[a]; ++i) {
      if (sample_positions[layout.positions_start[a] + i] != static_cast<scalar_t>(i)) return false;
    }
  }
  return true;
}

#if defined(TESSAVOX_SSE2)
// find_on_samples for vertices whose world positions are their grid
// positions, with samples at their indices. Groups of four vertices each
// inside one edge of the grid, the most by far, are passed over after a few
// compares of their twelve coordinates, four at a time; any other group is
// handed to find_on_samples.
int64_t find_on_samples_at_indices(const float* grid, const float* sample_positions, const GridLayout layout,
                                   int64_t begin, int64_t end, std::vector<std::pair<int64_t, int64_t>>& found) {
  const float hx = static_cast<float>(layout.extent[0] - 1), hy = static_cast<float>(layout.extent[1] - 1),
              hz = static_cast<float>(layout.extent[2] - 1);
  // The highest coordinate at each of the twelve floats of four vertices (x, y, z, x, y, ...).
  const __m128 highest[3] = {_mm_setr_ps(hx, hy, hz, hx), _mm_setr_ps(hy, hz, hx, hy), _mm_setr_ps(hz, hx, hy, hz)};
  const __m128 zero = _mm_setzero_ps();
  constexpr int ALL_FLOATS = 0xFFF, FIRST_OF_EACH_VERTEX = 0x249;
  int64_t v = begin;
  for (; v + 4 <= end; v += 4) {
    const float* coordinates = grid + 3 * v;
    if (v + PREFETCH_VERTICES < end) prefetch(coordinates + 3 * PREFETCH_VERTICES);
    int integral = 0, on_grid = 0;
    for (int q = 0; q < 3; ++q) {
      const __m128 c = _mm_loadu_ps(coordinates + 4 * q);
      const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(c));
      integral |= _mm_movemask_ps(_mm_cmpeq_ps(c, whole)) << (4 * q);
      on_grid |= _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(c, zero), _mm_cmple_ps(c, highest[q]))) << (4 * q);
    }
    // Bit 3i: vertex i has exactly one fractional coordinate of three.
    const int fraction = ~integral & ALL_FLOATS;
    const int exactly_one = (fraction ^ fraction >> 1 ^ fraction >> 2) & ~(fraction & fraction >> 1 & fraction >> 2);
    if (on_grid == ALL_FLOATS && (exactly_one & FIRST_OF_EACH_VERTEX) == FIRST_OF_EACH_VERTEX) continue;
    const int64_t off_grid = find_on_samples(grid, grid, sample_positions, layout, v, v + 4, found);
    if (off_grid < v + 4) return off_grid;
  }
  return find_on_samples(grid, grid, sample_positions, layout, v, end, found);
}
#endif

// find_on_samples, by the quickest way that holds for these vertices.
template <typename scalar_t>
int64_t search_vertices(const scalar_t* world, const scalar_t* grid, const scalar_t* sample_positions,
                        const GridLayout layout, bool at_indices, int64_t begin, int64_t end,
                        std::vector<std::pair<int64_t, int64_t>>& found) {
#if defined(TESSAVOX_SSE2)
  if constexpr (std::is_same_v<scalar_t, float>) {
    if (at_indices) return find_on_samples_at_indices(grid, sample_positions, layout, begin, end, found);
  }
#endif
  return find_on_samples(world, grid, sample_positions, layout, begin, end, found);
}

// The vertices that move, ascending, and the vertex each becomes.
struct Moves {
  std::vector<int64_t> vertex;
  std::vector<int64_t> target;

  int64_t count_below(int64_t v) const {
    return std::lower_bound(vertex.begin(), vertex.end(), v) - vertex.begin();
  }
  bool moves(int64_t v) const { return std::binary_search(vertex.begin(), vertex.end(), v); }
  int64_t becomes(int64_t v) const {
    const int64_t n = count_below(v);
    return n < static_cast<int64_t>(vertex.size()) && vertex[n] == v ? target[n] : v;
  }
  // The new number of a vertex that stays, while no other vertex is removed.
  int64_t number(int64_t v) const { return v - count_below(v); }
};

Moves read_moves(const at::Tensor& merged, int64_t vertex_count) {
  const int64_t* pair = merged.data_ptr<int64_t>();
  const int64_t count = merged.size(0);
  std::vector<int64_t> order(count);
  for (int64_t m = 0; m < count; ++m) {
    const int64_t vertex = pair[2 * m], target = pair[2 * m + 1];
    TORCH_CHECK(vertex >= 0 && vertex < vertex_count && target >= 0 && target < vertex_count,
                "merged must pair vertices among the ", vertex_count, ", got (", vertex, ", ", target, ")");
    order[m] = m;
  }
  // By vertex; of the pairs of one vertex, the last holds.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return pair[2 * a] < pair[2 * b]; });
  Moves moves;
  for (int64_t m : order) {
    if (!moves.vertex.empty() && moves.vertex.back() == pair[2 * m]) {
      moves.target.back() = pair[2 * m + 1];
      continue;
    }
    moves.vertex.push_back(pair[2 * m]);
    moves.target.push_back(pair[2 * m + 1]);
  }
  for (int64_t m = 0; m < count; ++m) {
    TORCH_CHECK(!moves.moves(pair[2 * m + 1]), "merged must pair vertices with ones that stay, but ",
                pair[2 * m + 1], " moves too");
  }
  return moves;
}

// Bounds of a block's corners: the AND of non-negative numbers is at most the
// least of them and their OR at least the greatest; a negative corner makes
// the OR negative. Both take one instruction per two corners on any x86-64,
// where a 64-bit min and max take several per corner.
struct Bounds {
  int64_t low;
  int64_t high;
};

// corner_t: the faces' dtype, int64_t or int32_t, read as int64.
template <typename corner_t>
Bounds bit_bounds(const corner_t* corner, int64_t n) {
  int64_t all = -1, any = 0;
  for (int64_t i = 0; i < n; ++i) {
    all &= corner[i];
    any |= corner[i];
  }
  return {all, any};
}

template <typename corner_t>
Bounds exact_bounds(const corner_t* corner, int64_t n) {
  int64_t low = corner[0], high = corner[0];
  for (int64_t i = 1; i < n; ++i) {
    low = std::min<int64_t>(low, corner[i]);
    high = std::max<int64_t>(high, corner[i]);
  }
  return {low, high};
}

struct FaceBlock {
  Bounds bounds;  // of the corners as they came
  int64_t first_out;  // where its faces went
};

// Merges the faces of a block whose bounds hold the moving vertices
// moves.vertex[first, last) into `out`, at or before them; returns how many
// it kept, and adds the corners of those that collapsed to `collapsed`. Few
// faces of the block have a moving corner: the others are renumbered by
// comparisons with those few vertices alone.
template <typename corner_t>
int64_t merge_block(const corner_t* corner, int64_t n, corner_t* out, const Moves& moves, int64_t first,
                    int64_t last, std::vector<int64_t>& collapsed) {
  const int64_t* near = moves.vertex.data() + first;
  const int64_t near_count = last - first;
  int64_t kept = 0;
  for (int64_t f = 0; f < n; ++f, corner += 3) {
    bool moves_here = false;
    int64_t number[3] = {corner[0] - first, corner[1] - first, corner[2] - first};
    for (int64_t m = 0; m < near_count; ++m) {
      for (int c = 0; c < 3; ++c) {
        moves_here |= corner[c] == near[m];
        number[c] -= corner[c] > near[m];
      }
    }
    if (moves_here) {
      const int64_t a = moves.becomes(corner[0]), b = moves.becomes(corner[1]), c = moves.becomes(corner[2]);
      if (a == b || b == c || c == a) {
        collapsed.insert(collapsed.end(), {a, b, c});
        continue;
      }
      number[0] = moves.number(a);
      number[1] = moves.number(b);
      number[2] = moves.number(c);
    }
    // Numbers only come down, so they fit corner_t.
    out[3 * kept] = static_cast<corner_t>(number[0]);
    out[3 * kept + 1] = static_cast<corner_t>(number[1]);
    out[3 * kept + 2] = static_cast<corner_t>(number[2]);
    ++kept;
  }
  return kept;
}

// Whether a face left in `blocks` uses vertex `v` (one that stays), searched
// from the block `home` outwards: the faces of a vertex lie close together.
template <typename corner_t>
bool still_used(int64_t v, int64_t home, const std::vector<FaceBlock>& blocks, int64_t faces_left,
                const corner_t* corners, const Moves& moves) {
  std::vector<int64_t> sources = {v};  // the corners that become v
  for (size_t m = 0; m < moves.vertex.size(); ++m) {
    if (moves.target[m] == v) sources.push_back(moves.vertex[m]);
  }
  const int64_t number = moves.number(v);
  const auto holds = [&](int64_t b) {
    const Bounds& bounds = blocks[b].bounds;
    if (std::none_of(sources.begin(), sources.end(),
                     [&](int64_t s) { return bounds.low <= s && s <= bounds.high; })) {
      return false;
    }
    const int64_t end = b + 1 < static_cast<int64_t>(blocks.size()) ? blocks[b + 1].first_out : faces_left;
    return std::find(corners + 3 * blocks[b].first_out, corners + 3 * end, static_cast<corner_t>(number)) !=
           corners + 3 * end;
  };
  const int64_t count = blocks.size();
  for (int64_t d = 0; home - d >= 0 || home + d < count; ++d) {
    if (home - d >= 0 && holds(home - d)) return true;
    if (d > 0 && home + d < count && holds(home + d)) return true;
  }
  return false;
}

// Rows [first, end) of a table that go up by `shift` rows.
struct RowMove {
  int64_t first;
  int64_t end;
  int64_t shift;
};

// Adds the move of rows [first, end) up by `shift`, in pieces that threads share.
void add_row_move(std::vector<RowMove>& moves, int64_t first, int64_t end, int64_t shift) {
  for (int64_t piece = first; piece < end && shift > 0; piece += ROWS_PER_PIECE) {
    moves.push_back({piece, std::min(piece + ROWS_PER_PIECE, end), shift});
  }
}

// Moves rows up in place, on all threads. The moves come in order, each rows
// that go no further up than the rows freed before them, as in a compaction;
// so a move's rows may land only on its own rows and on the last rows of the
// moves before it. Each move keeps its first `shift` rows aside, moves the
// others within its own rows, and once every move has done so, puts the
// rows kept aside in place.
void move_rows_up(char* base, int64_t row_bytes, const std::vector<RowMove>& moves) {
  std::vector<std::vector<char>> leading(moves.size());
  at::parallel_for(0, moves.size(), 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const RowMove& move = moves[i];
      const int64_t kept_aside = std::min(move.shift, move.end - move.first);
      char* first = base + move.first * row_bytes;
      leading[i].assign(first, first + kept_aside * row_bytes);
      std::memmove(first, first + kept_aside * row_bytes, (move.end - move.first - kept_aside) * row_bytes);
    }
  });
  at::parallel_for(0, moves.size(), 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      std::memcpy(base + (moves[i].first - moves[i].shift) * row_bytes, leading[i].data(), leading[i].size());
    }
  });
}

// What merging a run of blocks of faces, on one thread, left.
struct MergedRun {
  int64_t faces_left = 0;  // written from the run's first face on
  std::vector<int64_t> collapsed;  // the corners of its collapsed faces, three each
  std::vector<int64_t> collapsed_in;  // the block of each collapsed face
  int64_t refused_at = -1;  // the first corner that indexes no vertex, by its place in faces
};

// Merges the faces of blocks [first_block, end_block) in place, each going
// at or before where it was, so that the pass reads faces before it
// overwrites them; they pack from the run's first face on.
template <typename corner_t>
void merge_run(corner_t* corners, int64_t face_count, int64_t first_block, int64_t end_block, const Moves& moves,
               int64_t vertex_count, std::vector<FaceBlock>& blocks, MergedRun& run) {
  const int64_t run_first = first_block * BLOCK_FACES;
  for (int64_t b = first_block; b < end_block; ++b) {
    const int64_t first = b * BLOCK_FACES, n = std::min(BLOCK_FACES, face_count - first);
    corner_t* in = corners + 3 * first;
    corner_t* out = corners + 3 * (run_first + run.faces_left);
    Bounds bounds = bit_bounds(in, 3 * n);
    if (static_cast<uint64_t>(bounds.high) >= static_cast<uint64_t>(vertex_count)) {
      const corner_t* refused = std::find_if(in, in + 3 * n, [&](int64_t corner) {
        return static_cast<uint64_t>(corner) >= static_cast<uint64_t>(vertex_count);
      });
      if (refused != in + 3 * n) {
        run.refused_at = refused - corners;
        return;
      }
    }
    int64_t shift = moves.count_below(bounds.low);
    int64_t within_end = moves.count_below(bounds.high + 1);
    if (within_end > shift) {
      // The bits' bounds are loose where the corners straddle a power of two.
      bounds = exact_bounds(in, 3 * n);
      shift = moves.count_below(bounds.low);
      within_end = moves.count_below(bounds.high + 1);
    }
    blocks[b] = {bounds, run_first + run.faces_left};
    if (within_end > shift) {
      run.faces_left += merge_block(in, n, out, moves, shift, within_end, run.collapsed);
      run.collapsed_in.resize(run.collapsed.size() / 3, b);
      continue;
    }
    if (shift != 0) {
      for (int64_t i = 0; i < 3 * n; ++i) in[i] = static_cast<corner_t>(in[i] - shift);
    }
    if (out != in) std::memmove(out, in, 3 * n * sizeof(corner_t));
    run.faces_left += n;
  }
}

}  // namespace

at::Tensor coincident_vertices(const at::Tensor& vertices, const at::Tensor& grid_vertices,
                               const at::Tensor& sample_positions, at::IntArrayRef extents) {
  check_cpu(vertices, "vertices");
  check_dims(vertices, "vertices", 2, "[V, 3]");
  check_size(vertices, "vertices", 1, 3, "[V, 3]");
  check_contiguous(vertices, "vertices");
  check_floating(vertices, "vertices");
  check_same_shape(grid_vertices, "grid_vertices", vertices, "vertices");
  check_same_dtype(grid_vertices, "grid_vertices", vertices, "vertices");
  check_contiguous(grid_vertices, "grid_vertices");
  check_cpu(grid_vertices, "grid_vertices");
  check_count(extents.size(), "extents", 3, "(nx, ny, nz)");
  for (const int64_t extent : extents) check_positive(extent, "each of extents");
  // Each sample's flat index is the key that vertices meet by.
  check_edge_keys_fit(extents, "extents", "(nx, ny, nz)");
  check_dims(sample_positions, "sample_positions", 1, "[nx + ny + nz]");
  check_size(sample_positions, "sample_positions", 0, extents[0] + extents[1] + extents[2], "[nx + ny + nz]");
  check_contiguous(sample_positions, "sample_positions");
  check_cpu(sample_positions, "sample_positions");
  check_same_dtype(sample_positions, "sample_positions", vertices, "vertices");

  const int64_t count = vertices.size(0);
  const GridLayout layout = {{extents[0], extents[1], extents[2]}, {0, extents[0], extents[0] + extents[1]}};
  // (sample, vertex) of each vertex that sits on a sample, gathered per
  // thread and sorted afterwards, so that no order depends on the threads.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> found(at::get_num_threads());
  std::vector<int64_t> first_off_grid(found.size(), count);
  AT_DISPATCH_FLOATING_TYPES(vertices.scalar_type(), "coincident_vertices", [&] {
    const scalar_t* world = vertices.data_ptr<scalar_t>();
    const scalar_t* grid = grid_vertices.data_ptr<scalar_t>();
    const scalar_t* positions = sample_positions.data_ptr<scalar_t>();
    const bool at_indices = std::is_same_v<scalar_t, float> && world == grid && samples_at_indices(positions, layout);
    at::parallel_for(0, count, VERTICES_GRAIN, [&](int64_t begin, int64_t end) {
      const int thread = at::get_thread_num();
      const int64_t off_grid = search_vertices(world, grid, positions, layout, at_indices, begin, end, found[thread]);
      if (off_grid < end) first_off_grid[thread] = std::min(first_off_grid[thread], off_grid);
    });
  });
  const int64_t off_grid = *std::min_element(first_off_grid.begin(), first_off_grid.end());
  TORCH_CHECK(off_grid == count, "grid_vertices must lie on edges of a grid of extents ", extents, ", got vertex ",
              off_grid, " at ", grid_vertices[std::min(off_grid, count - 1)]);
  std::vector<std::pair<int64_t, int64_t>> on_samples;
  for (const auto& some : found) on_samples.insert(on_samples.end(), some.begin(), some.end());
  std::sort(on_samples.begin(), on_samples.end());

  // Each vertex after the first of its sample becomes that first one.
  std::vector<int64_t> pairs;
  for (size_t n = 1, first = 0; n < on_samples.size(); ++n) {
    if (on_samples[n].first != on_samples[first].first) {
      first = n;
      continue;
    }
    pairs.push_back(on_samples[n].second);
    pairs.push_back(on_samples[first].second);
  }
  at::Tensor merged = at::empty({static_cast<int64_t>(pairs.size() / 2), 2}, vertices.options().dtype(at::kLong));
  std::copy(pairs.begin(), pairs.end(), merged.data_ptr<int64_t>());
  return merged;
}

namespace {

template <typename corner_t>
std::tuple<at::Tensor, at::Tensor> merge_faces(at::Tensor& faces, const Moves& moves, int64_t vertex_count) {
  const int64_t face_count = faces.size(0);
  corner_t* corners = faces.data_ptr<corner_t>();

  // Each thread merges a run of blocks, packing its faces where the run
  // starts; then the runs move up to meet.
  const int64_t block_count = (face_count + BLOCK_FACES - 1) / BLOCK_FACES;
  const int64_t run_count = std::clamp<int64_t>(block_count / BLOCKS_PER_RUN, 1, at::get_num_threads());
  const auto run_block = [&](int64_t r) { return r * block_count / run_count; };
  std::vector<FaceBlock> blocks(block_count);
  std::vector<MergedRun> runs(run_count);
  at::parallel_for(0, run_count, 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      merge_run(corners, face_count, run_block(r), run_block(r + 1), moves, vertex_count, blocks, runs[r]);
    }
  });
  for (const MergedRun& run : runs) {
    TORCH_CHECK(run.refused_at < 0, "faces must index the ", vertex_count, " vertices, got ", corners[run.refused_at]);
  }
  std::vector<RowMove> row_moves;
  int64_t dropped = 0;
  std::vector<std::pair<int64_t, int64_t>> candidates;  // (corner of a collapsed face, its block)
  for (int64_t r = 0; r < run_count; ++r) {
    const int64_t first = run_block(r) * BLOCK_FACES;
    add_row_move(row_moves, first, first + runs[r].faces_left, dropped);
    for (int64_t b = run_block(r); b < run_block(r + 1); ++b) blocks[b].first_out -= dropped;
    dropped += std::min(run_block(r + 1) * BLOCK_FACES, face_count) - first - runs[r].faces_left;
    for (size_t i = 0; i < runs[r].collapsed.size(); ++i) {
      candidates.emplace_back(runs[r].collapsed[i], runs[r].collapsed_in[i / 3]);
    }
  }
  move_rows_up(reinterpret_cast<char*>(corners), 3 * sizeof(corner_t), row_moves);
  const int64_t faces_left = face_count - dropped;

  // The corners of collapsed faces that no face left uses go too.
  std::sort(candidates.begin(), candidates.end());
  std::vector<int64_t> unused;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0 && candidates[i].first == candidates[i - 1].first) continue;
    if (!still_used(candidates[i].first, candidates[i].second, blocks, faces_left, corners, moves)) {
      unused.push_back(candidates[i].first);
    }
  }
  if (!unused.empty()) {
    // Numbers above those of the unused vertices come down by one for each.
    std::vector<int64_t> unused_numbers;
    for (int64_t v : unused) unused_numbers.push_back(moves.number(v));
    at::parallel_for(0, 3 * faces_left, CORNERS_GRAIN, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        corners[i] = static_cast<corner_t>(
            corners[i] - (std::lower_bound(unused_numbers.begin(), unused_numbers.end(), corners[i]) -
                          unused_numbers.begin()));
      }
    });
  }

  std::vector<int64_t> removed;
  std::merge(moves.vertex.begin(), moves.vertex.end(), unused.begin(), unused.end(), std::back_inserter(removed));
  const auto index_options = faces.options().dtype(at::kLong);
  at::Tensor removed_tensor = at::empty({static_cast<int64_t>(removed.size())}, index_options);
  std::copy(removed.begin(), removed.end(), removed_tensor.data_ptr<int64_t>());
  return {at::scalar_tensor(faces_left, index_options), removed_tensor};
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> merge_vertices_(at::Tensor& faces, const at::Tensor& merged, int64_t vertex_count) {
  check_merge_faces(faces);
  check_merged(merged);
  check_not_negative(vertex_count, "vertex_count");
  const Moves moves = read_moves(merged, vertex_count);
  if (faces.scalar_type() == at::kInt) return merge_faces<int32_t>(faces, moves, vertex_count);
  return merge_faces<int64_t>(faces, moves, vertex_count);
}

void remove_rows_(at::Tensor& rows, const at::Tensor& removed) {
  check_cpu(rows, "rows");
  check_at_least_dims(rows, "rows", 1);
  check_contiguous(rows, "rows");
  check_dims(removed, "removed", 1, "[R]");
  check_dtype(removed, "removed", at::kLong);
  check_contiguous(removed, "removed");
  check_cpu(removed, "removed");
  const int64_t row_count = rows.size(0), count = removed.size(0);
  const int64_t* row = removed.data_ptr<int64_t>();
  for (int64_t i = 0; i < count; ++i) {
    TORCH_CHECK(row[i] >= 0 && row[i] < row_count && (i == 0 || row[i] > row[i - 1]),
                "removed must hold distinct rows among the ", row_count, " in ascending order, got ", row[i],
                " at ", i);
  }
  // The rows between the removed ones i and i + 1 go up by i + 1.
  std::vector<RowMove> moves;
  for (int64_t i = 0; i < count; ++i) add_row_move(moves, row[i] + 1, i + 1 < count ? row[i + 1] : row_count, i + 1);
  const int64_t row_bytes = rows.numel() == 0 ? 0 : rows.nbytes() / row_count;
  move_rows_up(static_cast<char*>(rows.data_ptr()), row_bytes, moves);
}
