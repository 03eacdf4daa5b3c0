// Python bindings and operators of tessavox._C, the library's own native
// module. Each operation has its folder under cxx/ with a header that declares
// its entries.
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <torch/extension.h>

#include "build_info.h"
#include "grid_interp/grid_interp.h"
#include "grid_interp/grid_interp_ops.h"
#include "marching_cubes/marching_cubes.h"
#include "marching_cubes/marching_cubes_ops.h"
#include "merge_vertices/merge_vertices.h"
#include "mesh_components/mesh_components.h"
#include "vertex_normals/vertex_normals.h"

// Offers the native code to Python by two routes: pybind functions on the module itself, and
// dispatcher operators under torch.ops.tessavox, registered as a side effect of loading it.
// Marching cubes takes both, and both place the block, if any, before calling the same
// marching_cubes. The operator route works in two steps: TORCH_LIBRARY states the schemas, and
// TORCH_LIBRARY_IMPL ties a kernel to each name for one device. The CUDA key is filled in either
// build, with grid interpolation kernels that only raise an error where CUDA is absent.
PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("build_info", &build_info, "What this build holds: its form, CUDA architectures or why it is CPU-only");
  // progress has no default, so a caller must pass it, None included; the arguments after it may
  // be left out.
  m.def(
      "marching_cubes",
      [](const at::Tensor& volume, double level, bool flip, bool edge_keys, const std::optional<Progress>& progress,
         const std::optional<at::Tensor>& cell_mask, const std::optional<std::vector<int64_t>>& offset,
         const std::optional<std::vector<int64_t>>& whole_shape, const std::optional<std::vector<int64_t>>& core_begin,
         const std::optional<std::vector<int64_t>>& core_end,
         const std::optional<std::vector<double>>& normal_spacing) {
        // The core box is half-open, so neighbouring blocks can split the cells without overlap:
        // with cores [0, 64) and [64, 128) along z, the cell whose lowest corner is at z = 64
        // belongs to the second block alone.
        const auto block = block_placement(volume.sizes(), optional_triple(offset), optional_triple(whole_shape),
                                           optional_triple(core_begin), optional_triple(core_end));
        // Other Python threads run meanwhile; progress takes the lock back
        // for each of its calls.
        py::gil_scoped_release unlocked;
        // The spacing is passed as a view of the vector this lambda's argument holds, valid until
        // the call returns. The lock is taken back as the lambda exits, before pybind turns the
        // result into Python objects.
        return marching_cubes(volume, level, flip, edge_keys, cell_mask, progress, block,
                              at::OptionalArrayRef<double>(normal_spacing));
      },
      "Indexed iso-surface mesh of a contiguous float32/float64 volume [Nz, Ny, Nx] in sample units: "
      "[vertices [V, 3], faces [F, 3] int64, edge keys [V] int64 or [0]]; with a uint8 cell_mask [Nz, Ny, Nx], "
      "only the cells whose lowest corner is nonzero there give triangles. As a block of a whole volume: offset "
      "(z, y, x) of its first sample in the whole volume of shape whole_shape, and only the cells whose lowest "
      "corner lies in [core_begin, core_end) give triangles; vertices and keys are the whole volume's. With "
      "normal_spacing (x, y, z), also vertex normals [V, 3], as vertex_normals gives them with outward_up = flip",
      py::arg("volume"), py::arg("level"), py::arg("flip"), py::arg("edge_keys"), py::arg("progress"),
      py::arg("cell_mask") = py::none(), py::arg("offset") = py::none(), py::arg("whole_shape") = py::none(),
      py::arg("core_begin") = py::none(), py::arg("core_end") = py::none(), py::arg("normal_spacing") = py::none());
  // For example, if faces 0 and 2 share a vertex and face 1 touches neither, the labels are [0, 1,
  // 0] and the faces per component [2, 1].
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
  // A namespace may have only one TORCH_LIBRARY block, so operators declared elsewhere add their
  // schemas through functions that take this m.
  define_marching_cubes_ops(m);
  define_grid_interp_ops(m);
  // allow_degenerate=False on the CPU; devices merge with tensor operations.
  // The mesher's faces and vertices are the call's own, so the merge
  // rewrites them in place.
  m.def("coincident_vertices(Tensor vertices, Tensor grid_vertices, Tensor sample_positions, int[] extents) -> Tensor");
  // The (a!) mark tells PyTorch that faces is written to. The two results carry no mark, so they
  // must not share memory with faces.
  m.def("merge_vertices_(Tensor(a!) faces, Tensor merged, int vertex_count) -> (Tensor, Tensor)");
  // With no return value, the write to rows is the sole effect; without the (a!) mark a graph pass
  // could drop the call as unused.
  m.def("remove_rows_(Tensor(a!) rows, Tensor removed) -> ()");
}

namespace {

// Dispatches on the volume's device itself, so that a CPU-only build refuses
// a CUDA volume with the same words as the pybind function.
std::tuple<at::Tensor, at::Tensor, at::Tensor> marching_cubes_op(const at::Tensor& volume, double level, bool flip,
                                                                 bool edge_keys,
                                                                 const std::optional<at::Tensor>& cell_mask,
                                                                 at::OptionalIntArrayRef offset,
                                                                 at::OptionalIntArrayRef whole_shape,
                                                                 at::OptionalIntArrayRef core_begin,
                                                                 at::OptionalIntArrayRef core_end) {
  const auto block = block_placement(volume.sizes(), offset, whole_shape, core_begin, core_end);
  // The nullopt is progress, as an operator schema has no type for a Python callback. The spacing
  // is left out, so no normals are computed.
  return as_op_outputs(marching_cubes(volume, level, flip, edge_keys, cell_mask, std::nullopt, block));
}

// An operator of its own because a schema fixes the number of results, and normals add a fourth.
// It takes no block arguments, so it meshes the volume as a whole.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> marching_cubes_with_normals_op(
    const at::Tensor& volume, double level, bool flip, bool edge_keys, const std::optional<at::Tensor>& cell_mask,
    at::ArrayRef<double> spacing) {
  return as_op_outputs_with_normals(
      marching_cubes(volume, level, flip, edge_keys, cell_mask, std::nullopt, std::nullopt, spacing));
}

}  // namespace

// Each function's signature is compared with the schema of the same name at registration, so
// changing one without the other fails when the module loads.
TORCH_LIBRARY_IMPL(tessavox, CPU, m) {
  m.impl("marching_cubes", &marching_cubes_op);
  m.impl("marching_cubes_with_normals", &marching_cubes_with_normals_op);
  // The same function is registered under the CUDA key too, so it has to handle the tensor's
  // device itself.
  m.impl("vertex_normals", &vertex_normals);
  m.impl("grid_interp", &grid_interp_forward_cpu);
  m.impl("grid_interp_backward", &grid_interp_backward_cpu);
  m.impl("coincident_vertices", &coincident_vertices);
  m.impl("merge_vertices_", &merge_vertices_);
  m.impl("remove_rows_", &remove_rows_);
}

#ifdef WITH_CUDA
TORCH_LIBRARY_IMPL(tessavox, CUDA, m) {
  m.impl("marching_cubes", &marching_cubes_op);
  m.impl("marching_cubes_with_normals", &marching_cubes_with_normals_op);
  m.impl("vertex_normals", &vertex_normals);
  m.impl("grid_interp", &grid_interp_forward_cuda);
  m.impl("grid_interp_backward", &grid_interp_backward_cuda);
}
#else
// A CPU-only build refuses CUDA tensors in words, not with the dispatcher's
// list of the backends it has.
constexpr const char* NO_CUDA =
    "tessavox._C was built without CUDA support, so it cannot interpolate CUDA tensors; rebuild it with nvcc and a "
    "CUDA build of torch";

TORCH_LIBRARY_IMPL(tessavox, CUDA, m) {
  m.impl("marching_cubes", &marching_cubes_op);
  m.impl("marching_cubes_with_normals", &marching_cubes_with_normals_op);
  m.impl("vertex_normals", &vertex_normals);
  // The lambda repeats the parameter types of the real kernel, since the dispatcher derives a
  // schema from them. The return type is spelled out because a body without a return statement
  // would be deduced as void.
  m.impl("grid_interp", [](const at::Tensor&, const at::Tensor&, int64_t, bool) -> at::Tensor {
    TORCH_CHECK(false, NO_CUDA);
  });
  m.impl("grid_interp_backward",
         [](const at::Tensor&, const at::Tensor&, const at::Tensor&, const std::optional<at::Tensor>&, int64_t, bool,
            bool, bool, bool) -> GridInterpGrads { TORCH_CHECK(false, NO_CUDA); });
}
#endif
