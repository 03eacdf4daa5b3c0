// Python bindings and operators of tessavox._C, the library's own native
// module. Each operation has its folder under cxx/ with a header that declares
// its entries.
#include "build_info.h"
#include "merge_vertices/merge_vertices.h"
#include "mesh_components/mesh_components.h"
#include "register.h"

namespace {

// Each form dispatches on the volume's device itself, so that a CPU-only
// build refuses a CUDA volume with the same words as the pybind function.
struct CpuForm {
  using Guard = Unguarded;
  static constexpr auto marching_cubes = &::marching_cubes;
  static constexpr auto vertex_normals = &::vertex_normals;
  static constexpr auto grid_interp = &grid_interp_forward_cpu;
  static constexpr auto grid_interp_backward = &grid_interp_backward_cpu;
  static constexpr auto label_surfaces = &::label_surfaces;
};

#ifdef WITH_CUDA
struct CudaForm : CpuForm {
  static constexpr auto grid_interp = &grid_interp_forward_cuda;
  static constexpr auto grid_interp_backward = &grid_interp_backward_cuda;
};
#else
// A CPU-only build refuses CUDA tensors in words, not with the dispatcher's
// list of the backends it has.
constexpr const char* NO_CUDA =
    "tessavox._C was built without CUDA support, so it cannot interpolate CUDA tensors; rebuild it with nvcc and a "
    "CUDA build of torch";

at::Tensor grid_interp_without_cuda(const at::Tensor&, const at::Tensor&, int64_t, bool) {
  TORCH_CHECK(false, NO_CUDA);
}

GridInterpGrads grid_interp_backward_without_cuda(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                                  const std::optional<at::Tensor>&, int64_t, bool, bool, bool, bool) {
  TORCH_CHECK(false, NO_CUDA);
}

struct CudaForm : CpuForm {
  static constexpr auto grid_interp = &grid_interp_without_cuda;
  static constexpr auto grid_interp_backward = &grid_interp_backward_without_cuda;
};
#endif

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("build_info", &build_info, "What this build holds: its form, CUDA architectures or why it is CPU-only");
  def_marching_cubes_with_progress<CpuForm>(
      m,
      "Indexed iso-surface mesh of a contiguous float32/float64 volume [Nz, Ny, Nx] in sample units: "
      "[vertices [V, 3], faces [F, 3] int64, edge keys [V] int64 or [0], normals [V, 3] or [0, 3]]; with a uint8 "
      "cell_mask [Nz, Ny, Nx], only the cells whose lowest corner is nonzero there give triangles. As a block of a "
      "whole volume: offset (z, y, x) of its first sample in the whole volume of shape whole_shape, and only the "
      "cells whose lowest corner lies in [core_begin, core_end) give triangles; vertices and keys are the whole "
      "volume's. With normal_spacing (x, y, z), also vertex normals, as vertex_normals gives them with "
      "outward_up = flip");
  m.def(
      "mesh_components",
      [](const at::Tensor& faces, int64_t vertex_count) {
        py::gil_scoped_release unlocked;
        return mesh_components(faces, vertex_count);
      },
      "Connected components of a mesh's faces [F, 3] int64 (faces sharing a vertex are connected): "
      "[labels [F] int64 numbered by first face, faces per component [N] int64]",
      py::arg("faces"), py::arg("vertex_count"));
}

// Marching cubes and grid interpolation as PyTorch operators
// (torch.ops.tessavox.*), which torch.compile traces through.
TORCH_LIBRARY(tessavox, m) {
  define_operators(m);
  // allow_degenerate=False on the CPU; devices merge with tensor operations.
  // The mesher's faces and vertices are the call's own, so the merge
  // rewrites them in place.
  m.def("coincident_vertices(Tensor vertices, Tensor grid_vertices, Tensor sample_positions, int[] extents) -> Tensor");
  m.def("merge_vertices_(Tensor(a!) faces, Tensor merged, int vertex_count) -> (Tensor, Tensor)");
  m.def("remove_rows_(Tensor(a!) rows, Tensor removed) -> ()");
}

TORCH_LIBRARY_IMPL(tessavox, CPU, m) {
  register_implementations<CpuForm>(m);
  m.impl("coincident_vertices", &coincident_vertices);
  m.impl("merge_vertices_", &merge_vertices_);
  m.impl("remove_rows_", &remove_rows_);
}

TORCH_LIBRARY_IMPL(tessavox, CUDA, m) { register_implementations<CudaForm>(m); }
