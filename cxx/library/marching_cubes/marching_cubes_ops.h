// The schemas of the marching cubes operator and of its vertex normals, for the binding units of tessavox._C
// (namespace tessavox) and of the emulated test build (tessavox_emulated). Its
// output sizes depend on the data: its fake form, registered in Python
// (tessavox/surface.py), declares them as such. Progress reports need a Python
// callable and stay with the pybind function of the same name.
#pragma once

#include <torch/library.h>

#include <tuple>
#include <vector>

inline void define_marching_cubes_ops(torch::Library& m) {
  m.def(
      "marching_cubes(Tensor volume, float level, bool flip, bool edge_keys, Tensor? cell_mask, "
      "int[]? offset=None, int[]? whole_shape=None, int[]? core_begin=None, int[]? core_end=None) "
      "-> (Tensor, Tensor, Tensor)");
  m.def("vertex_normals(Tensor samples, Tensor keys, float level, float[] spacing, bool outward_up) -> Tensor");
  // The mesh and its vertex normals in one call: the CPU writes them with the
  // vertices.
  m.def(
      "marching_cubes_with_normals(Tensor volume, float level, bool flip, bool edge_keys, Tensor? cell_mask, "
      "float[] spacing) -> (Tensor, Tensor, Tensor, Tensor)");
}

// A mesh [vertices, faces, keys] as the operator returns it.
inline std::tuple<at::Tensor, at::Tensor, at::Tensor> as_op_outputs(const std::vector<at::Tensor>& mesh) {
  return {mesh[0], mesh[1], mesh[2]};
}

// A mesh [vertices, faces, keys, normals] as the operator returns it.
inline std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> as_op_outputs_with_normals(
    const std::vector<at::Tensor>& mesh) {
  return {mesh[0], mesh[1], mesh[2], mesh[3]};
}
