// Merging the vertices of a marching cubes mesh that meet, in three passes:
// over the vertices, to find those that sit on a sample; over the faces, to
// point them at the first vertex of each sample and mark the vertices still
// used; and over the faces again, to renumber them. Most meshes have no such
// vertices, and the first pass alone runs.
#include "merge_vertices.h"

#include <ATen/Dispatch.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "../../checks.h"
#include "../mesh_components/mesh_components.h"

namespace {

// Quotients by a divisor fixed for many numerators: a multiplication by its
// inverse, corrected by one either way, in place of a division, which takes
// several times longer. Exact for numerators below 2^52.
struct Divisor {
  int64_t divisor;
  double inverse;

  explicit Divisor(int64_t d) : divisor(d), inverse(1.0 / static_cast<double>(d)) {}

  int64_t quotient(int64_t n) const {
    int64_t q = static_cast<int64_t>(static_cast<double>(n) * inverse);
    if (q * divisor > n) --q;
    if ((q + 1) * divisor <= n) ++q;
    return q;
  }
};

constexpr int64_t MAX_SAMPLES = int64_t{1} << 52;

// The layout of the samples per axis (x, y, z).
struct AxisLayout {
  int64_t extent;
  int64_t stride;
  int64_t start;  // of the axis's positions in sample_positions
  Divisor by_stride;
  Divisor by_extent;
};

// The sample a vertex sits on, by flat index, or -1 where it lies inside its edge.
template <typename scalar_t>
int64_t sample_under(const scalar_t* position, int64_t key, const scalar_t* sample_positions,
                     const AxisLayout* axes) {
  const AxisLayout& axis = axes[key % 3];
  const int64_t lower = key / 3;
  const int64_t row = axis.by_stride.quotient(lower);
  const int64_t along = row - axis.by_extent.quotient(row) * axis.extent;
  const scalar_t* axis_positions = sample_positions + axis.start;
  const scalar_t here = position[key % 3];
  if (here == axis_positions[along]) return lower;
  if (along + 1 < axis.extent && here == axis_positions[along + 1]) return lower + axis.stride;
  return -1;
}

// Per vertex of merge_vertices: used by a face that stays whole, and merged
// into another vertex.
constexpr uint8_t USED = 1;
constexpr uint8_t MOVES = 2;

}  // namespace

at::Tensor coincident_vertices(const at::Tensor& vertices, const at::Tensor& keys, const at::Tensor& sample_positions,
                               at::IntArrayRef extents) {
  CHECK_CPU(vertices);
  TORCH_CHECK(vertices.dim() == 2 && vertices.size(1) == 3 && vertices.is_contiguous() &&
                  (vertices.scalar_type() == at::kFloat || vertices.scalar_type() == at::kDouble),
              "vertices must be a contiguous float32 or float64 tensor [V, 3], got ", vertices.scalar_type(), " ",
              vertices.sizes());
  TORCH_CHECK(keys.dim() == 1 && keys.size(0) == vertices.size(0) && keys.scalar_type() == at::kLong &&
                  keys.is_contiguous() && keys.device().is_cpu(),
              "keys must be a contiguous int64 CPU tensor [V], one per vertex, got ", keys.scalar_type(), " ",
              keys.sizes());
  TORCH_CHECK(extents.size() == 3 && extents[0] > 0 && extents[1] > 0 && extents[2] > 0,
              "extents must hold three positive numbers (nx, ny, nz), got ", extents);
  TORCH_CHECK(sample_positions.dim() == 1 && sample_positions.is_contiguous() && sample_positions.device().is_cpu() &&
                  sample_positions.scalar_type() == vertices.scalar_type() &&
                  sample_positions.size(0) == extents[0] + extents[1] + extents[2],
              "sample_positions must be a contiguous CPU tensor [nx + ny + nz] of the vertices' dtype, got ",
              sample_positions.scalar_type(), " ", sample_positions.sizes());

  const int64_t samples = extents[0] * extents[1] * extents[2];
  TORCH_CHECK(samples < MAX_SAMPLES, "coincident_vertices takes volumes of fewer than 2^52 samples, got ", samples);
  const AxisLayout axes[3] = {
      {extents[0], 1, 0, Divisor(1), Divisor(extents[0])},
      {extents[1], extents[0], extents[0], Divisor(extents[0]), Divisor(extents[1])},
      {extents[2], extents[0] * extents[1], extents[0] + extents[1], Divisor(extents[0] * extents[1]),
       Divisor(extents[2])},
  };
  const int64_t* key = keys.data_ptr<int64_t>();
  // (sample, vertex) of each vertex that sits on a sample.
  std::vector<std::pair<int64_t, int64_t>> on_samples;
  AT_DISPATCH_FLOATING_TYPES(vertices.scalar_type(), "coincident_vertices", [&] {
    const scalar_t* position = vertices.data_ptr<scalar_t>();
    const scalar_t* sample_position = sample_positions.data_ptr<scalar_t>();
    for (int64_t v = 0; v < vertices.size(0); ++v) {
      TORCH_CHECK(key[v] >= 0 && key[v] / 3 < samples, "keys must number edges of a volume of ", samples,
                  " samples, got ", key[v]);
      const int64_t sample = sample_under(position + 3 * v, key[v], sample_position, axes);
      if (sample >= 0) on_samples.emplace_back(sample, v);
    }
  });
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
  at::Tensor merged = at::empty({static_cast<int64_t>(pairs.size() / 2), 2}, keys.options());
  std::copy(pairs.begin(), pairs.end(), merged.data_ptr<int64_t>());
  return merged;
}

std::tuple<at::Tensor, at::Tensor> merge_vertices(const at::Tensor& faces, const at::Tensor& merged,
                                                  int64_t vertex_count) {
  CHECK_FACES(faces);
  CHECK_MERGED(merged);
  TORCH_CHECK(vertex_count >= 0, "vertex_count must not be negative, got ", vertex_count);
  const int64_t face_count = faces.size(0);
  const int64_t* corners = faces.data_ptr<int64_t>();
  std::vector<uint8_t> state(vertex_count, 0);
  // First the vertex each moving one becomes, then each vertex's new number.
  at::Tensor numbers = at::empty({vertex_count}, faces.options());
  int64_t* number = numbers.data_ptr<int64_t>();
  const int64_t* pair = merged.data_ptr<int64_t>();
  for (int64_t m = 0; m < merged.size(0); ++m) {
    const int64_t vertex = pair[2 * m], target = pair[2 * m + 1];
    TORCH_CHECK(vertex >= 0 && vertex < vertex_count && target >= 0 && target < vertex_count,
                "merged must pair vertices among the ", vertex_count, ", got (", vertex, ", ", target, ")");
    state[vertex] = MOVES;
    number[vertex] = target;
  }
  for (int64_t m = 0; m < merged.size(0); ++m) {
    TORCH_CHECK(!(state[pair[2 * m + 1]] & MOVES), "merged must pair vertices with ones that stay, but ",
                pair[2 * m + 1], " moves too");
  }
  const auto becomes = [&](int64_t v) { return state[v] & MOVES ? number[v] : v; };

  int64_t whole_faces = 0;
  for (int64_t f = 0; f < face_count; ++f) {
    const int64_t* corner = corners + 3 * f;
    for (int c = 0; c < 3; ++c) {
      TORCH_CHECK(static_cast<uint64_t>(corner[c]) < static_cast<uint64_t>(vertex_count), "faces must index the ",
                  vertex_count, " vertices, got ", corner[c]);
    }
    if (!((state[corner[0]] | state[corner[1]] | state[corner[2]]) & MOVES)) {
      state[corner[0]] |= USED;
      state[corner[1]] |= USED;
      state[corner[2]] |= USED;
      ++whole_faces;
    } else {
      // A face with a moving corner may lose a corner.
      const int64_t a = becomes(corner[0]), b = becomes(corner[1]), c = becomes(corner[2]);
      if (a == b || b == c || c == a) continue;
      state[a] |= USED;
      state[b] |= USED;
      state[c] |= USED;
      ++whole_faces;
    }
  }

  int64_t kept_count = 0;
  for (int64_t v = 0; v < vertex_count; ++v) kept_count += state[v] & USED;
  at::Tensor kept = at::empty({kept_count}, faces.options());
  int64_t* kept_vertex = kept.data_ptr<int64_t>();
  for (int64_t v = 0, n = 0; v < vertex_count; ++v) {
    if (state[v] & MOVES) continue;  // its number follows below, from the vertex it becomes
    number[v] = n;
    if (state[v] & USED) kept_vertex[n++] = v;
  }
  // A vertex moves onto one that stays, whose number is known by now.
  for (int64_t m = 0; m < merged.size(0); ++m) number[pair[2 * m]] = number[pair[2 * m + 1]];

  at::Tensor merged_faces = at::empty({whole_faces, 3}, faces.options());
  int64_t* out = merged_faces.data_ptr<int64_t>();
  for (int64_t f = 0; f < face_count; ++f) {
    const int64_t* corner = corners + 3 * f;
    const int64_t a = number[corner[0]], b = number[corner[1]], c = number[corner[2]];
    // The corners of a whole face are used, so their numbers differ; those
    // of a collapsed one meet.
    if ((state[corner[0]] | state[corner[1]] | state[corner[2]]) & MOVES && (a == b || b == c || c == a)) continue;
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out += 3;
  }
  return {merged_faces, kept};
}
