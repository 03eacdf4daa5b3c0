// The default options of the library's forward, float32 with border padding
// and the trilinear blend, are those of the exact forward (grid_interp_cpu or
// grid_interp_cuda): it runs on each grid of the batch, so the values are its
// own, bit for bit, and as fast.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/stack.h>

#include <vector>

#include "grid_interp.h"

inline bool runs_exact_forward(const at::Tensor& vol, int64_t padding, bool nearest) {
  return vol.scalar_type() == at::kFloat && padding == PADDING_BORDER && !nearest;
}

// exact(vol [C, Nz, Ny, Nx], points [Np, K]) -> [Np, C], for each grid.
template <typename ExactForward>
at::Tensor exact_forward_by_grid(ExactForward exact, const at::Tensor& vol, const at::Tensor& points,
                                 const BatchSizes& sizes) {
  if (sizes.B == 0) return vol.new_empty({0, sizes.Np, sizes.C});
  if (sizes.B == 1) return exact(vol[0], points[0]).unsqueeze(0);
  std::vector<at::Tensor> values;
  for (int64_t b = 0; b < sizes.B; ++b) values.push_back(exact(vol[b], points[b]));
  return at::stack(values);
}
