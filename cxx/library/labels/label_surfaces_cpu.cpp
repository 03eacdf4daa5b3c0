// The label mesher on the CPU: one pass over the rows numbers the vertices of
// every sample's slots and counts each row's faces, a running sum places
// them, and a second pass writes them. Rows run on as many threads as torch
// uses; the mesh does not depend on how many.
#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "label_rows.h"
#include "label_surfaces.h"

namespace {

using namespace label_cells;

// Rows per task: enough that a task outweighs its scheduling.
int64_t row_grain(int64_t nx) { return std::max<int64_t>(1, 4096 / std::max<int64_t>(nx, 1)); }

// Bits is an unsigned integer as wide as one label, so a single instantiation serves every dtype
// of that width; pairs still goes out in the labels' own dtype.
template <typename Bits>
std::tuple<at::Tensor, at::Tensor, at::Tensor> mesh_labels(const at::Tensor& labels, Bits background, Method method,
                                                           int64_t smoothing) {
  const LabelVolume<Bits> v{static_cast<const Bits*>(labels.const_data_ptr()), labels.size(2), labels.size(1),
                            labels.size(0)};
  static constexpr mesh_rows::CaseTable CASES = mesh_rows::make_case_table();
  const int8_t* cases = CASES.entries;
  // With nx = 100 a task takes 4096 / 100 = 40 rows.
  const int64_t rows = v.rows(), grain = row_grain(v.nx);
  std::vector<uint8_t> used(labels.numel());
  // Counts go in at row + 1 behind a leading zero, so the running sum turns them in place into
  // first numbers: counts 2, 0, 3 become 0, 2, 2, 5, the last being the total.
  std::vector<int64_t> vertex_first(rows + 1, 0), face_first(rows + 1, 0);
  // Holds raw pointers into both vectors, which must not be resized from here on.
  const SlotNumbers numbers{used.data(), vertex_first.data(), v.nx, v.ny};
  at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      const RowCounts counts = count_row(v, method, background, cases, row, numbers);
      vertex_first[row + 1] = counts.vertices;
      face_first[row + 1] = counts.faces;
    }
  });
  for (int64_t row = 0; row < rows; ++row) {
    vertex_first[row + 1] += vertex_first[row];
    face_first[row + 1] += face_first[row];
  }
  // at::empty leaves the memory unset, so write_row must fill exactly what count_row counted.
  at::Tensor vertices = at::empty({vertex_first[rows], 3}, labels.options().dtype(at::kFloat));
  at::Tensor faces = at::empty({face_first[rows], 3}, labels.options().dtype(at::kLong));
  at::Tensor pairs = at::empty({face_first[rows], 2}, labels.options());
  float* positions = vertices.data_ptr<float>();
  at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      // A row whose first face is 5 starts at element 15 of faces and 10 of pairs, so tasks write
      // disjoint ranges.
      WriteTriangles<Bits> write{faces.data_ptr<int64_t>() + 3 * face_first[row],
                                 static_cast<Bits*>(pairs.data_ptr()) + 2 * face_first[row], background};
      write_row(v, method, background, cases, row, numbers, positions, write);
    }
  });
  if (smoothing > 0) {
    // Passes read one buffer and write the other, so no vertex sees a neighbour already moved in
    // the same pass.
    at::Tensor other = at::empty_like(vertices);
    for (int64_t pass = 0; pass < smoothing; ++pass) {
      const float* from = vertices.const_data_ptr<float>();
      float* to = other.data_ptr<float>();
      at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) smooth_row(v, background, row, numbers, from, to);
      });
      // Exchanges the handles, not the data: vertices holds the newest positions after any number
      // of passes, while the positions pointer may now refer to the other buffer.
      std::swap(vertices, other);
    }
  }
  return {vertices, faces, pairs};
}

}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor> label_surfaces_cpu(const at::Tensor& labels, int64_t background,
                                                                  int64_t method, int64_t smoothing) {
  check_label_args(labels, method, smoothing);
  check_cpu(labels, "labels");
  const Method m = static_cast<Method>(method);
  // The cast keeps background's low bits: -1 becomes 255 for one-byte labels, the bit pattern of
  // an int8 -1.
  switch (labels.element_size()) {
    case 1: return mesh_labels<uint8_t>(labels, static_cast<uint8_t>(background), m, smoothing);
    case 2: return mesh_labels<uint16_t>(labels, static_cast<uint16_t>(background), m, smoothing);
    case 4: return mesh_labels<uint32_t>(labels, static_cast<uint32_t>(background), m, smoothing);
    default: return mesh_labels<uint64_t>(labels, static_cast<uint64_t>(background), m, smoothing);
  }
}
