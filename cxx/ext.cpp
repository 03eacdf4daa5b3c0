// Python bindings of tessavox._C, the library's own native module. Each
// operation has its folder under cxx/ with a header that declares its entries.
#include <torch/extension.h>

#include "build_info.h"
#include "grid_interp/grid_interp_backward.h"

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("build_info", &build_info, "What this build holds: its form, CUDA architectures or why it is CPU-only");
  bind_grid_interp_backward(m, &grid_interp_backward);
}
