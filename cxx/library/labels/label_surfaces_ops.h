// The schema of the label mesher's operator, for tessavox._C and the emulated
// test build. Its output sizes depend on the data: its fake form lives in
// tessavox/_operators.py.
#pragma once

#include <torch/library.h>

inline void define_label_ops(torch::Library& m) {
  m.def("label_surfaces(Tensor labels, int background, int method, int smoothing) -> (Tensor, Tensor, Tensor)");
}
