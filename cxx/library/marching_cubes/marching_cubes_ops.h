// The schemas of the marching cubes operator and of its vertex normals, for
// the binding units of tessavox._C (namespace tessavox) and of the emulated
// test build (tessavox_emulated). Its output sizes depend on the data: its
// fake form, registered in Python (tessavox/surface.py), declares them as
// such. Progress reports need a Python callable and stay with the pybind
// function of the same name, which takes the same arguments besides.
#pragma once

#include <torch/library.h>

inline void define_marching_cubes_ops(torch::Library& m) {
  m.def(
      "marching_cubes(Tensor volume, float level, bool flip, bool edge_keys, Tensor? cell_mask=None, "
      "int[]? offset=None, int[]? whole_shape=None, int[]? core_begin=None, int[]? core_end=None, "
      "float[]? normal_spacing=None, ScalarType? index_dtype=None) -> (Tensor, Tensor, Tensor, Tensor)");
  m.def("vertex_normals(Tensor samples, Tensor keys, float level, float[] spacing, bool outward_up) -> Tensor");
}
