// Unit vertex normals of a mesh made by marching_cubes, from the volume's
// gradient, pointing out of the object; one native pass over its edge keys.
// The CPU's mesher writes the same normals itself when asked for them.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/where.h>

#include <algorithm>
#include <vector>

#include "../checks.h"
#include "vertex_normal.h"

// Args:
//   samples: contiguous float32 or float64 volume [Nz, Ny, Nx], as meshed.
//   keys: contiguous int64 [V], the edge keys marching_cubes returned, on the
//     samples' device.
//   level: the level of the mesh, rounded to the samples' dtype.
//   spacing: (x, y, z), the distance between neighbouring samples.
//   outward_up: the object is where samples are at or above the level.
// Returns normals [V, 3] of the samples' dtype, as vertex_normal computes them.
at::Tensor vertex_normals_cpu(const at::Tensor& samples, const at::Tensor& keys, double level,
                              at::ArrayRef<double> spacing, bool outward_up);
at::Tensor vertex_normals_cuda(const at::Tensor& samples, const at::Tensor& keys, double level,
                               at::ArrayRef<double> spacing, bool outward_up);

// The checks of both forms, after that of the samples' device.
inline void check_normal_args(const at::Tensor& samples, const at::Tensor& keys, at::ArrayRef<double> spacing) {
  check_dims(samples, "samples", 3, "[Nz, Ny, Nx]");
  check_floating(samples, "samples");
  check_contiguous(samples, "samples");
  check_dims(keys, "keys", 1, "[V]");
  check_dtype(keys, "keys", at::kLong);
  check_contiguous(keys, "keys");
  check_same_device(keys, "keys", samples, "samples");
  check_count(spacing.size(), "spacing", 3, "(x, y, z)");
}

// Each key names an edge of the samples: 3 * (flat index of the edge's lower
// sample) + axis, its upper sample one step along the axis inside the volume
// too. The operator takes keys from its caller and runs this first; the
// mesher hands the forms' functions keys it made itself. Tensor operations,
// so that device keys are checked where they are.
inline void check_edge_keys(const at::Tensor& keys, const at::Tensor& samples) {
  if (keys.numel() == 0) return;
  at::Tensor outside = keys.lt(0).logical_or_(keys.ge(3 * samples.numel()));
  if (samples.numel() > 0) {
    const int64_t nx = samples.size(2), ny = samples.size(1), nz = samples.size(0);
    const at::Tensor lower = keys.div(3, "floor"), axis = keys.remainder(3);
    const at::Tensor along = at::where(axis.eq(0), lower.remainder(nx),
                                       at::where(axis.eq(1), lower.div(nx, "floor").remainder(ny),
                                                 lower.div(nx * ny, "floor")));
    const at::Tensor extent = at::where(axis.eq(0), nx, at::where(axis.eq(1), ny, nz));
    outside.logical_or_(along.add(1).ge(extent));
  }
  if (!outside.any().item<bool>()) return;
  const int64_t first = outside.to(at::kByte).argmax().item<int64_t>();
  TORCH_CHECK(false, "keys must name edges of the samples, of shape ", samples.sizes(),
              " (3 * flat index of the edge's lower sample + axis, both samples inside), got key ",
              keys[first].item<int64_t>(), " at ", first);
}

// The layout of samples [Nz, Ny, Nx] per axis (x, y, z).
inline SampleGrid sample_grid(const at::Tensor& samples) {
  return {{samples.size(2), samples.size(1), samples.size(0)}, {1, samples.size(2), samples.size(1) * samples.size(2)}};
}

// The frame of normals of samples [Nz, Ny, Nx] placed at spacing (x, y, z).
template <typename scalar_t>
NormalFrame<scalar_t> normal_frame(const at::Tensor& samples, at::ArrayRef<double> spacing, bool outward_up) {
  const double smallest = std::min({spacing[0], spacing[1], spacing[2]});
  NormalFrame<scalar_t> frame{sample_grid(samples), {}, outward_up};
  for (int c = 0; c < 3; ++c) frame.axis_weight[c] = static_cast<scalar_t>(smallest / spacing[c]);
  return frame;
}

inline at::Tensor vertex_normals(const at::Tensor& samples, const at::Tensor& keys, double level,
                                 at::ArrayRef<double> spacing, bool outward_up) {
  if (samples.is_cuda()) {
#ifdef WITH_CUDA
    return vertex_normals_cuda(samples, keys, level, spacing, outward_up);
#else
    TORCH_CHECK(false, "samples are on ", samples.device(),
                " but tessavox._C was built without CUDA support; rebuild it with nvcc and a CUDA build of torch");
#endif
  }
  return vertex_normals_cpu(samples, keys, level, spacing, outward_up);
}
