// Gradients of trilinear grid interpolation, output = grid_interp(vol, points),
// for training feature grids: the backward of the interpolation, and the
// backward of its derivative along a direction (what a loss on the gradient
// of the field, an eikonal loss for example, needs).
#pragma once

#include <torch/extension.h>

#include <optional>
#include <tuple>

// Args:
//   grad_output: float32 [Np, C], the gradient of a loss with respect to output.
//   vol: float32 [C, Nz, Ny, Nx], the feature grid the forward read.
//   points: float32 [Np, K >= 3], (x, y, z) in sample units in the first columns.
//   direction: optional float32 [Np, K]. When given, the results are those of
//     the derivative of the interpolation along direction[n, :3] at each point,
//     sum_a direction[n, a] * d output[n] / d points[n, a], instead of those of
//     the interpolation itself.
//   vol_grad, points_grad, directional: which results to compute.
// Returns (vol_grad, points_grad, directional); a result not asked for is
// undefined (None in Python):
//   vol_grad: [C, Nz, Ny, Nx], each sample's weight in each point's value (or
//     directional derivative), times grad_output, summed over the points.
//     Accumulated in point order on the CPU; see the CUDA form for the device.
//   points_grad: [Np, K], grad_output times the derivative of the value (or of
//     the directional derivative) along x, y, z; zero in the further columns,
//     NaN in the first three where a coordinate is NaN.
//   directional: [Np, C], the directional derivative itself (with a direction
//     only); zero along axes where the forward is constant.
// A point with a NaN coordinate adds nothing to vol_grad.
using GridInterpGrads = std::tuple<at::Tensor, at::Tensor, at::Tensor>;

GridInterpGrads grid_interp_backward_cpu(const at::Tensor& grad_output, const at::Tensor& vol,
                                         const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                         bool vol_grad, bool points_grad, bool directional);
GridInterpGrads grid_interp_backward_cuda(const at::Tensor& grad_output, const at::Tensor& vol,
                                          const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                          bool vol_grad, bool points_grad, bool directional);

inline GridInterpGrads grid_interp_backward(const at::Tensor& grad_output, const at::Tensor& vol,
                                            const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                            bool vol_grad, bool points_grad, bool directional) {
  if (vol.is_cuda()) {
#ifdef WITH_CUDA
    return grid_interp_backward_cuda(grad_output, vol, points, direction, vol_grad, points_grad, directional);
#else
    TORCH_CHECK(false, "tessavox was built without CUDA support, so it cannot take the gradient of ", vol.device(),
                " tensors; rebuild it with nvcc and a CUDA build of torch");
#endif
  }
  return grid_interp_backward_cpu(grad_output, vol, points, direction, vol_grad, points_grad, directional);
}

// The argument checks both forms share, after each has checked the devices.
inline void check_grid_interp_backward_args(const at::Tensor& grad_output, const at::Tensor& vol,
                                            const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                            bool directional) {
  const std::vector<std::pair<const char*, const at::Tensor*>> tensors = {
      {"grad_output", &grad_output}, {"vol", &vol}, {"points", &points}};
  for (const auto& [name, tensor] : tensors) {
    TORCH_CHECK(tensor->is_contiguous(), name, " must be contiguous");
    TORCH_CHECK(tensor->scalar_type() == at::kFloat, name, " must be a float32 tensor, got ", tensor->scalar_type());
  }
  TORCH_CHECK(vol.dim() == 4, "vol must have shape [C, Nz, Ny, Nx], got ", vol.sizes());
  TORCH_CHECK(points.dim() == 2 && points.size(1) >= 3, "points must have shape [Np, 3 or more], got ",
              points.sizes());
  TORCH_CHECK(grad_output.dim() == 2 && grad_output.size(0) == points.size(0) && grad_output.size(1) == vol.size(0),
              "grad_output must have shape [Np, C] = [", points.size(0), ", ", vol.size(0), "], got ",
              grad_output.sizes());
  TORCH_CHECK(direction || !directional, "the directional derivative needs a direction");
  if (direction) {
    TORCH_CHECK(direction->is_contiguous(), "direction must be contiguous");
    TORCH_CHECK(direction->scalar_type() == at::kFloat, "direction must be a float32 tensor, got ",
                direction->scalar_type());
    TORCH_CHECK(direction->sizes() == points.sizes(), "direction must have the shape of points, ", points.sizes(),
                ", got ", direction->sizes());
    TORCH_CHECK(direction->device() == vol.device(), "direction must be on ", vol.device(), ", got ",
                direction->device());
  }
  TORCH_CHECK(grad_output.device() == vol.device() && points.device() == vol.device(),
              "grad_output, vol and points must be on one device, got ", grad_output.device(), ", ", vol.device(),
              " and ", points.device());
}

// The one binding of grid_interp_backward, for tessavox._C and the emulated
// test build, which binds the device form under the same name.
inline void bind_grid_interp_backward(pybind11::module_& m, GridInterpGrads (*backward)(
                                                                const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                                                const std::optional<at::Tensor>&, bool, bool, bool)) {
  namespace py = pybind11;
  m.def("grid_interp_backward", backward,
        "Gradients of grid_interp(vol, points), or of its derivative along `direction`: "
        "(vol_grad, points_grad, directional), None where not asked for",
        py::arg("grad_output"), py::arg("vol"), py::arg("points"), py::arg("direction") = py::none(),
        py::arg("vol_grad") = true, py::arg("points_grad") = true, py::arg("directional") = false);
}
