// The one-pass label mesher: every wall between two labels of a label volume,
// each face carrying the pair of labels it separates.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <limits>
#include <tuple>

#include "../checks.h"
#include "label_cells.h"

// Args:
//   labels: contiguous integer CPU tensor [Nz, Ny, Nx] (8 to 64 bits, signed or
//     not); ids are compared as bits.
//   background: the id outside every object, as the volume's bits would read
//     as int64 (checked to fit the dtype by the caller).
//   method: 0 for discrete marching cubes (vertices at the midpoints of edges
//     between two labels, at the centres of cell faces and cells where three
//     or more meet), 1 for surface nets (one vertex per cell of two labels or
//     more, a quad across every edge between two labels).
//   smoothing: passes of constrained smoothing (surface nets only).
// Returns (vertices [V, 3] float32 (x, y, z) in sample units, faces [F, 3]
// int64 wound so that their normals point from face_labels[:, 0] into
// face_labels[:, 1], face_labels [F, 2] of the volume's dtype). Every vertex
// is numbered in the order of its sample and slot, so the result does not
// depend on the number of threads. Each is used by a face when every extent
// is 2 or more.
std::tuple<at::Tensor, at::Tensor, at::Tensor> label_surfaces_cpu(const at::Tensor& labels, int64_t background,
                                                                  int64_t method, int64_t smoothing);

// The same on labels' CUDA device, bit for bit.
std::tuple<at::Tensor, at::Tensor, at::Tensor> label_surfaces_cuda(const at::Tensor& labels, int64_t background,
                                                                   int64_t method, int64_t smoothing);

inline void check_label_volume(const at::Tensor& labels) {
  check_dims(labels, "labels", 3, "[Nz, Ny, Nx]");
  check_contiguous(labels, "labels");
  TORCH_CHECK(at::isIntegralType(labels.scalar_type(), /*includeBool=*/false), "labels must hold integer ids, got ",
              labels.scalar_type());
}

inline void check_label_method(int64_t method) {
  TORCH_CHECK(method == 0 || method == 1, "method must be 0 (marching cubes) or 1 (surface nets), got ", method);
}

inline void check_smoothing(int64_t smoothing, int64_t method) {
  check_not_negative(smoothing, "smoothing");
  TORCH_CHECK(smoothing == 0 || method == 1, "smoothing needs surface nets (method 1), got method ", method);
}

// A row's vertices are numbered in int32 (a row of Nx samples has up to
// MC_SLOTS vertices each).
inline void check_row_fits(const at::Tensor& labels) {
  constexpr int64_t most = std::numeric_limits<int32_t>::max() / label_cells::MC_SLOTS;
  TORCH_CHECK(labels.dim() < 1 || labels.size(-1) <= most, "labels must have at most ", most,
              " samples along x, got shape ", labels.sizes());
}

inline void check_label_args(const at::Tensor& labels, int64_t method, int64_t smoothing) {
  check_label_volume(labels);
  check_row_fits(labels);
  check_label_method(method);
  check_smoothing(smoothing, method);
}

// The form of labels' device.
inline std::tuple<at::Tensor, at::Tensor, at::Tensor> label_surfaces(const at::Tensor& labels, int64_t background,
                                                                     int64_t method, int64_t smoothing) {
  if (labels.is_cuda()) {
#ifdef WITH_CUDA
    return label_surfaces_cuda(labels, background, method, smoothing);
#else
    TORCH_CHECK(false, "labels are on ", labels.device(),
                " but tessavox._C was built without CUDA support; rebuild it with nvcc and a CUDA build of torch");
#endif
  }
  return label_surfaces_cpu(labels, background, method, smoothing);
}
