// Python bindings of tessavox_module: the four entry functions, each taking
// exactly two positional arguments.
#include <torch/extension.h>

#include <vector>

std::vector<at::Tensor> mcubes_cpu(at::Tensor vol, float threshold);
at::Tensor grid_interp_cpu(at::Tensor vol, at::Tensor points);
std::vector<at::Tensor> mcubes_cuda(at::Tensor vol, float threshold);
at::Tensor grid_interp_cuda(at::Tensor vol, at::Tensor points);

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("mcubes_cpu", &mcubes_cpu, "Marching cubes (CPU)");
  m.def("grid_interp_cpu", &grid_interp_cpu, "Grid interpolation (CPU)");
  m.def("mcubes_cuda", &mcubes_cuda, "Marching cubes (CUDA)");
  m.def("grid_interp_cuda", &grid_interp_cuda, "Grid interpolation (CUDA)");
}
