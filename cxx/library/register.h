// The registration of the library's operators and of the pybind mesher that
// reports progress, shared by tessavox._C (ext.cpp) and the emulated test
// build (emulated_module/module.cpp). A form is a struct naming the
// implementations that one dispatch key runs:
//
//   struct Form {
//     using Guard = ...;  // constructed around each call, e.g. Unguarded
//     static constexpr auto marching_cubes = ...;        // (volume, MeshRequest, progress)
//     static constexpr auto vertex_normals = ...;        // as vertex_normals_cpu
//     static constexpr auto grid_interp = ...;           // as grid_interp_forward_cpu
//     static constexpr auto grid_interp_backward = ...;  // as grid_interp_backward_cpu
//     static constexpr auto label_surfaces = ...;        // as label_surfaces_cpu
//   };
#pragma once

#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <torch/extension.h>

#include <optional>
#include <vector>

#include "grid_interp/grid_interp.h"
#include "grid_interp/grid_interp_ops.h"
#include "labels/label_surfaces.h"
#include "labels/label_surfaces_ops.h"
#include "marching_cubes/marching_cubes.h"
#include "marching_cubes/marching_cubes_ops.h"
#include "vertex_normals/vertex_normals.h"

// The guard of a form whose calls need none.
struct Unguarded {};

// function, called inside a Guard.
template <typename Guard, auto function>
struct Guarded;

template <typename Guard, typename Result, typename... Args, Result (*function)(Args...)>
struct Guarded<Guard, function> {
  static Result call(Args... args) {
    [[maybe_unused]] Guard guard;
    return function(args...);
  }
};

// The marching cubes operator on a form's mesher. The dispatcher takes an
// optional list of floats as an optional ArrayRef.
template <typename Form>
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> marching_cubes_op(
    const at::Tensor& volume, double level, bool flip, bool edge_keys, const std::optional<at::Tensor>& cell_mask,
    at::OptionalIntArrayRef offset, at::OptionalIntArrayRef whole_shape, at::OptionalIntArrayRef core_begin,
    at::OptionalIntArrayRef core_end, std::optional<at::ArrayRef<double>> normal_spacing) {
  const MeshRequest request = mesh_request(volume, level, flip, edge_keys, cell_mask, offset, whole_shape,
                                           core_begin, core_end, normal_spacing);
  [[maybe_unused]] typename Form::Guard guard;
  const std::vector<at::Tensor> mesh = Form::marching_cubes(volume, request, std::nullopt);
  return {mesh[0], mesh[1], mesh[2], mesh[3]};
}

// The normals operator on a form's function. Its keys come from the caller,
// so each is checked before any kernel reads it.
template <typename Form>
at::Tensor vertex_normals_op(const at::Tensor& samples, const at::Tensor& keys, double level,
                             at::ArrayRef<double> spacing, bool outward_up) {
  check_normal_args(samples, keys, spacing);
  check_edge_keys(keys, samples);
  [[maybe_unused]] typename Form::Guard guard;
  return Form::vertex_normals(samples, keys, level, spacing, outward_up);
}

// The schemas of the mesher, its normals, grid interpolation and the label mesher.
inline void define_operators(torch::Library& m) {
  define_marching_cubes_ops(m);
  define_grid_interp_ops(m);
  define_label_ops(m);
}

// Their implementations on one dispatch key.
template <typename Form>
void register_implementations(torch::Library& m) {
  using Guard = typename Form::Guard;
  m.impl("marching_cubes", &marching_cubes_op<Form>);
  m.impl("vertex_normals", &vertex_normals_op<Form>);
  m.impl("grid_interp", &Guarded<Guard, Form::grid_interp>::call);
  m.impl("grid_interp_backward", &Guarded<Guard, Form::grid_interp_backward>::call);
  m.impl("label_surfaces", &Guarded<Guard, Form::label_surfaces>::call);
}

// The pybind function marching_cubes: the operator's arguments with a
// progress callable after edge_keys, and the same four tensors.
template <typename Form>
void def_marching_cubes_with_progress(pybind11::module_& m, const char* doc) {
  namespace py = pybind11;
  m.def(
      "marching_cubes",
      [](const at::Tensor& volume, double level, bool flip, bool edge_keys, const std::optional<Progress>& progress,
         const std::optional<at::Tensor>& cell_mask, const std::optional<std::vector<int64_t>>& offset,
         const std::optional<std::vector<int64_t>>& whole_shape, const std::optional<std::vector<int64_t>>& core_begin,
         const std::optional<std::vector<int64_t>>& core_end,
         const std::optional<std::vector<double>>& normal_spacing) {
        const MeshRequest request =
            mesh_request(volume, level, flip, edge_keys, cell_mask, optional_list(offset), optional_list(whole_shape),
                         optional_list(core_begin), optional_list(core_end), optional_list(normal_spacing));
        // Other Python threads run meanwhile; progress takes the lock back
        // for each of its calls.
        py::gil_scoped_release unlocked;
        [[maybe_unused]] typename Form::Guard guard;
        return Form::marching_cubes(volume, request, progress);
      },
      doc, py::arg("volume"), py::arg("level"), py::arg("flip"), py::arg("edge_keys"), py::arg("progress"),
      py::arg("cell_mask") = py::none(), py::arg("offset") = py::none(), py::arg("whole_shape") = py::none(),
      py::arg("core_begin") = py::none(), py::arg("core_end") = py::none(), py::arg("normal_spacing") = py::none());
}
