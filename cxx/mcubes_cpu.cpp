// Marching cubes on the CPU: polygonise every cell of a volume in the order
// z, y, x and weld exactly equal points of the triangle soup into an indexed
// mesh, numbering vertices in order of first appearance.
//
// Built with -ffp-contract=off: each product and sum below is rounded on its
// own, which fixes every vertex coordinate to the last bit.
//
// The cell core, the growing output arrays, the classification and the two
// welders live in mcubes_cpu/ beside this unit.
#include <ATen/core/Tensor.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "checks.h"
#include "mcubes_cpu/below_bits.h"
#include "mcubes_cpu/cell_core.h"
#include "mcubes_cpu/grid_welder.h"
#include "mcubes_cpu/point_welder.h"

void mcubes_method(const at::TensorAccessor<float, 3>& vol, VertexList& vertices, FaceList& faces,
                   float threshold) {
  const int64_t D0 = vol.size(0), D1 = vol.size(1), D2 = vol.size(2);
  if (D0 < 2 || D1 < 2 || D2 < 2) return;  // no cells
  if (std::max({D0, D1, D2}) <= kExactFloatIntegers) {
    GridWelder welder(vol, threshold, vertices, faces);
    visit_crossed_cells(vol, threshold, welder);
  } else {
    PointWelder welder(vol, threshold, vertices, faces);
    visit_crossed_cells(vol, threshold, welder);
  }
}

std::vector<at::Tensor> mcubes_cpu(at::Tensor vol, float threshold) {
  CHECK_CPU(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_DIM(vol, 3);

  const auto vol_view = vol.accessor<float, 3>();
  VertexList vertices;
  FaceList faces;
  mcubes_method(vol_view, vertices, faces, threshold);

  const int64_t Nv = static_cast<int64_t>(vertices.size());
  const int64_t Nf = static_cast<int64_t>(faces.size() / 3);
  // The lists become the tensors' storage: (x, y, z) rows and index triples.
  static_assert(sizeof(XYZ) == 3 * sizeof(float));
  at::Tensor vert_tensor = vertices.release_as_tensor({Nv, 3}, at::kFloat);
  at::Tensor face_tensor = faces.release_as_tensor({Nf, 3}, at::kInt);
  return {vert_tensor, face_tensor};
}
