// The one-pass label mesher: every wall between two labels of a label volume,
// each face carrying the pair of labels it separates.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <tuple>

#include "../checks.h"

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
// depend on the number of threads; some vertices at the volume's border may
// be used by no face.
std::tuple<at::Tensor, at::Tensor, at::Tensor> label_surfaces_cpu(const at::Tensor& labels, int64_t background,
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
