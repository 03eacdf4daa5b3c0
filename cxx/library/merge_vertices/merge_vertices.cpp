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

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "../../checks.h"
#include "../mesh_components/mesh_components.h"

namespace {

constexpr int64_t VERTICES_GRAIN = 1 << 16;
constexpr int64_t BLOCK_FACES = 256;

// What a vertex's grid position tells: the flat index of the sample it sits
// on in world units, or one of these.
constexpr int64_t INSIDE_EDGE = -1;
constexpr int64_t OFF_GRID = -2;

template <typename scalar_t>
int64_t sample_under(const scalar_t* world, const scalar_t* grid, const scalar_t* sample_positions,
                     const int64_t* extents) {
  int64_t along[3];
  int edge_axis = -1;  // the axis along which the vertex lies inside its edge
  for (int a = 0; a < 3; ++a) {
    if (!(grid[a] >= 0 && grid[a] < static_cast<scalar_t>(extents[a]))) return OFF_GRID;  // NaN too
    // A conversion, not std::floor, which is a call without SSE4.1.
    along[a] = static_cast<int64_t>(grid[a]);
    if (grid[a] == static_cast<scalar_t>(along[a])) continue;
    if (edge_axis >= 0 || along[a] + 1 >= extents[a]) return OFF_GRID;
    edge_axis = a;
  }
  if (edge_axis >= 0) {
    // Rounded in world units, a point inside an edge may land on an end.
    const scalar_t* positions = sample_positions + (edge_axis > 0 ? extents[0] : 0) + (edge_axis > 1 ? extents[1] : 0);
    const int64_t lower = along[edge_axis];
    if (world[edge_axis] == positions[lower + 1]) {
      ++along[edge_axis];
    } else if (world[edge_axis] != positions[lower]) {
      return INSIDE_EDGE;
    }
  }
  return along[0] + extents[0] * (along[1] + extents[1] * along[2]);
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
// least of them and their OR at least the greatest. Both take one instruction
// per two corners on any x86-64, where a 64-bit min and max take several. A
// negative corner makes the OR negative.
struct Bounds {
  int64_t low;
  int64_t high;
};

Bounds corner_bounds(const int64_t* corner, int64_t n) {
  int64_t all = -1, any = 0;
  for (int64_t i = 0; i < n; ++i) {
    all &= corner[i];
    any |= corner[i];
  }
  return {all, any};
}

void check_corners(const int64_t* corner, int64_t n, int64_t vertex_count) {
  for (int64_t i = 0; i < n; ++i) {
    TORCH_CHECK(static_cast<uint64_t>(corner[i]) < static_cast<uint64_t>(vertex_count), "faces must index the ",
                vertex_count, " vertices, got ", corner[i]);
  }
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
int64_t merge_block(const int64_t* corner, int64_t n, int64_t* out, const Moves& moves, int64_t first, int64_t last,
                    std::vector<int64_t>& collapsed) {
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
    out[3 * kept] = number[0];
    out[3 * kept + 1] = number[1];
    out[3 * kept + 2] = number[2];
    ++kept;
  }
  return kept;
}

// Whether a face left in `blocks` uses vertex `v` (one that stays), searched
// from the block `home` outwards: the faces of a vertex lie close together.
bool still_used(int64_t v, int64_t home, const std::vector<FaceBlock>& blocks, int64_t faces_left,
                const int64_t* corners, const Moves& moves) {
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
    return std::find(corners + 3 * blocks[b].first_out, corners + 3 * end, number) != corners + 3 * end;
  };
  const int64_t count = blocks.size();
  for (int64_t d = 0; home - d >= 0 || home + d < count; ++d) {
    if (home - d >= 0 && holds(home - d)) return true;
    if (d > 0 && home + d < count && holds(home + d)) return true;
  }
  return false;
}

}  // namespace

at::Tensor coincident_vertices(const at::Tensor& vertices, const at::Tensor& grid_vertices,
                               const at::Tensor& sample_positions, at::IntArrayRef extents) {
  CHECK_CPU(vertices);
  TORCH_CHECK(vertices.dim() == 2 && vertices.size(1) == 3 && vertices.is_contiguous() &&
                  (vertices.scalar_type() == at::kFloat || vertices.scalar_type() == at::kDouble),
              "vertices must be a contiguous float32 or float64 tensor [V, 3], got ", vertices.scalar_type(), " ",
              vertices.sizes());
  TORCH_CHECK(grid_vertices.sizes() == vertices.sizes() && grid_vertices.scalar_type() == vertices.scalar_type() &&
                  grid_vertices.is_contiguous() && grid_vertices.device().is_cpu(),
              "grid_vertices must be a contiguous CPU tensor of the vertices' dtype and shape, got ",
              grid_vertices.scalar_type(), " ", grid_vertices.sizes());
  TORCH_CHECK(extents.size() == 3 && extents[0] > 0 && extents[1] > 0 && extents[2] > 0,
              "extents must hold three positive numbers (nx, ny, nz), got ", extents);
  TORCH_CHECK(sample_positions.dim() == 1 && sample_positions.is_contiguous() && sample_positions.device().is_cpu() &&
                  sample_positions.scalar_type() == vertices.scalar_type() &&
                  sample_positions.size(0) == extents[0] + extents[1] + extents[2],
              "sample_positions must be a contiguous CPU tensor [nx + ny + nz] of the vertices' dtype, got ",
              sample_positions.scalar_type(), " ", sample_positions.sizes());

  const int64_t count = vertices.size(0);
  // (sample, vertex) of each vertex that sits on a sample, gathered per
  // thread and sorted afterwards, so that no order depends on the threads.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> found(at::get_num_threads());
  std::vector<int64_t> first_off_grid(found.size(), count);
  AT_DISPATCH_FLOATING_TYPES(vertices.scalar_type(), "coincident_vertices", [&] {
    const scalar_t* world = vertices.data_ptr<scalar_t>();
    const scalar_t* grid = grid_vertices.data_ptr<scalar_t>();
    const scalar_t* positions = sample_positions.data_ptr<scalar_t>();
    at::parallel_for(0, count, VERTICES_GRAIN, [&](int64_t begin, int64_t end) {
      const int thread = at::get_thread_num();
      for (int64_t v = begin; v < end; ++v) {
        const int64_t sample = sample_under(world + 3 * v, grid + 3 * v, positions, extents.data());
        if (sample >= 0) {
          found[thread].emplace_back(sample, v);
        } else if (sample == OFF_GRID) {
          first_off_grid[thread] = std::min(first_off_grid[thread], v);
          return;
        }
      }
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

std::tuple<at::Tensor, at::Tensor> merge_vertices_(at::Tensor& faces, const at::Tensor& merged, int64_t vertex_count) {
  CHECK_FACES(faces);
  CHECK_MERGED(merged);
  TORCH_CHECK(vertex_count >= 0, "vertex_count must not be negative, got ", vertex_count);
  const Moves moves = read_moves(merged, vertex_count);
  const int64_t face_count = faces.size(0);
  int64_t* corners = faces.data_ptr<int64_t>();

  // One pass, block after block; each block's faces go at or before where
  // they were, so that the pass reads them before it overwrites them.
  std::vector<FaceBlock> blocks((face_count + BLOCK_FACES - 1) / BLOCK_FACES);
  std::vector<int64_t> collapsed;  // three corners per collapsed face
  std::vector<int64_t> collapsed_in;  // the block of each collapsed face
  int64_t faces_left = 0;
  for (int64_t b = 0; b < static_cast<int64_t>(blocks.size()); ++b) {
    const int64_t first = b * BLOCK_FACES, n = std::min(BLOCK_FACES, face_count - first);
    int64_t* in = corners + 3 * first;
    int64_t* out = corners + 3 * faces_left;
    const Bounds bounds = corner_bounds(in, 3 * n);
    if (static_cast<uint64_t>(bounds.high) >= static_cast<uint64_t>(vertex_count)) {
      check_corners(in, 3 * n, vertex_count);
    }
    blocks[b] = {bounds, faces_left};
    const int64_t shift = moves.count_below(bounds.low);
    const int64_t within_end = moves.count_below(bounds.high + 1);
    if (within_end > shift) {
      faces_left += merge_block(in, n, out, moves, shift, within_end, collapsed);
      collapsed_in.resize(collapsed.size() / 3, b);
      continue;
    }
    if (shift != 0) {
      for (int64_t i = 0; i < 3 * n; ++i) in[i] -= shift;
    }
    if (out != in) std::memmove(out, in, 3 * n * sizeof(int64_t));
    faces_left += n;
  }

  // The corners of collapsed faces that no face left uses go too.
  std::vector<std::pair<int64_t, int64_t>> candidates;  // (vertex, a block where it was)
  for (size_t i = 0; i < collapsed.size(); ++i) candidates.emplace_back(collapsed[i], collapsed_in[i / 3]);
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
    at::parallel_for(0, 3 * faces_left, VERTICES_GRAIN, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        corners[i] -= std::lower_bound(unused_numbers.begin(), unused_numbers.end(), corners[i]) -
                      unused_numbers.begin();
      }
    });
  }

  std::vector<int64_t> removed;
  std::merge(moves.vertex.begin(), moves.vertex.end(), unused.begin(), unused.end(), std::back_inserter(removed));
  at::Tensor removed_tensor = at::empty({static_cast<int64_t>(removed.size())}, faces.options());
  std::copy(removed.begin(), removed.end(), removed_tensor.data_ptr<int64_t>());
  return {at::scalar_tensor(faces_left, faces.options()), removed_tensor};
}

void remove_rows_(at::Tensor& rows, const at::Tensor& removed) {
  CHECK_CPU(rows);
  TORCH_CHECK(rows.dim() >= 1 && rows.is_contiguous(), "rows must be a contiguous tensor of at least one dimension, got ",
              rows.sizes());
  TORCH_CHECK(removed.dim() == 1 && removed.scalar_type() == at::kLong && removed.is_contiguous() &&
                  removed.device().is_cpu(),
              "removed must be a contiguous int64 CPU tensor [R], got ", removed.scalar_type(), " ", removed.sizes());
  const int64_t row_count = rows.size(0), count = removed.size(0);
  const int64_t* row = removed.data_ptr<int64_t>();
  for (int64_t i = 0; i < count; ++i) {
    TORCH_CHECK(row[i] >= 0 && row[i] < row_count && (i == 0 || row[i] > row[i - 1]),
                "removed must hold distinct rows among the ", row_count, " in ascending order, got ", row[i],
                " at ", i);
  }
  const int64_t row_bytes = rows.numel() == 0 ? 0 : rows.nbytes() / row_count;
  char* base = static_cast<char*>(rows.data_ptr());
  // The rows between the removed ones i and i + 1 move up by i + 1.
  for (int64_t i = 0; i < count; ++i) {
    const int64_t first = row[i] + 1, end = i + 1 < count ? row[i + 1] : row_count;
    std::memmove(base + (first - i - 1) * row_bytes, base + first * row_bytes, (end - first) * row_bytes);
  }
}
