// The grid interpolation operators' schemas, for the binding units of
// tessavox._C (namespace tessavox) and of the emulated test build (namespace
// tessavox_emulated). Their fake forms and autograd are registered in Python
// (tessavox/interpolation.py).
#pragma once

#include <torch/library.h>

inline void define_grid_interp_ops(torch::Library& m) {
  m.def("grid_interp(Tensor vol, Tensor points, int padding, bool nearest) -> Tensor");
  m.def(
      "grid_interp_backward(Tensor grad_output, Tensor vol, Tensor points, Tensor? direction, int padding, "
      "bool nearest, bool vol_grad, bool points_grad, bool directional) -> (Tensor, Tensor, Tensor)");
}
