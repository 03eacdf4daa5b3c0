// Union-find over the vertices: each face joins its three corners. One pass
// over the faces, with path halving, takes a small fraction of the time that
// marching cubes takes to make the faces.
#include "mesh_components.h"

#include <ATen/ops/empty.h>

#include <algorithm>
#include <numeric>
#include <utility>

namespace {

int64_t find_root(std::vector<int64_t>& parent, int64_t v) {
  while (parent[v] != v) {
    parent[v] = parent[parent[v]];
    v = parent[v];
  }
  return v;
}

// The smaller root becomes the parent, so that the result does not depend on
// the order of the unions.
void unite(std::vector<int64_t>& parent, int64_t a, int64_t b) {
  a = find_root(parent, a);
  b = find_root(parent, b);
  if (a < b) parent[b] = a;
  if (b < a) parent[a] = b;
}

// The corners' vertices numbered in [0, count): when the vertices outnumber
// the corners, by their rank among the vertices the faces use (an order the
// union-find keeps), so that the work is sized by the faces whatever
// vertex_count is; otherwise as they are, and `ranked` is empty.
struct CornerSlots {
  std::vector<int64_t> ranked;
  int64_t count;
};

CornerSlots corner_slots(const int64_t* corners, int64_t corner_count, int64_t vertex_count) {
  if (vertex_count <= corner_count) return {{}, vertex_count};
  std::vector<int64_t> used(corners, corners + corner_count);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  std::vector<int64_t> ranked(corner_count);
  for (int64_t c = 0; c < corner_count; ++c) {
    ranked[c] = std::lower_bound(used.begin(), used.end(), corners[c]) - used.begin();
  }
  return {std::move(ranked), static_cast<int64_t>(used.size())};
}

}  // namespace

std::vector<at::Tensor> mesh_components(const at::Tensor& faces, int64_t vertex_count) {
  check_faces(faces);
  check_not_negative(vertex_count, "vertex_count");
  const int64_t face_count = faces.size(0);
  const int64_t* corners = faces.data_ptr<int64_t>();
  for (int64_t c = 0; c < 3 * face_count; ++c) {
    TORCH_CHECK(corners[c] >= 0 && corners[c] < vertex_count, "faces must index the ", vertex_count,
                " vertices, got ", corners[c], " at face ", c / 3);
  }
  const CornerSlots slots = corner_slots(corners, 3 * face_count, vertex_count);
  const int64_t* slot = slots.ranked.empty() ? corners : slots.ranked.data();

  std::vector<int64_t> parent(slots.count);
  std::iota(parent.begin(), parent.end(), int64_t{0});
  for (int64_t f = 0; f < face_count; ++f) {
    unite(parent, slot[3 * f], slot[3 * f + 1]);
    unite(parent, slot[3 * f], slot[3 * f + 2]);
  }

  at::Tensor labels = at::empty({face_count}, faces.options());
  int64_t* label = labels.data_ptr<int64_t>();
  // The component of each root, numbered when its first face is met.
  std::vector<int64_t> component(slots.count, -1);
  std::vector<int64_t> sizes;
  for (int64_t f = 0; f < face_count; ++f) {
    int64_t& number = component[find_root(parent, slot[3 * f])];
    if (number < 0) {
      number = static_cast<int64_t>(sizes.size());
      sizes.push_back(0);
    }
    label[f] = number;
    ++sizes[number];
  }
  at::Tensor size_tensor = at::empty({static_cast<int64_t>(sizes.size())}, faces.options());
  std::copy(sizes.begin(), sizes.end(), size_tensor.data_ptr<int64_t>());
  return {labels, size_tensor};
}
