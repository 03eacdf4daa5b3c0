// Iso-surface extraction of the library: an indexed mesh with one vertex per
// crossed grid edge, identical on the CPU and on a CUDA device.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "request.h"

// Called on the calling thread as work completes: (done, total).
using Progress = std::function<void(int64_t, int64_t)>;

// Args:
//   volume: contiguous float32 or float64 tensor [Nz, Ny, Nx]; sample
//     [k][j][i] lies at (x, y, z) = (i, j, k).
//   request: what to mesh and how, see MeshRequest; mesh_request makes it.
//   progress: optional, see Progress; total is 2 * Nz.
// Returns [vertices, faces, keys, normals]:
//   vertices [V, 3] of volume's dtype, (x, y, z) in sample units of the whole
//     volume, one per crossed edge of the core cells, numbered as row_walk.h
//     describes;
//   faces [F, 3] of request.index_dtype, from the classic tables in cell order;
//   keys [V] int64, 3 * (flat index of the edge's lower sample in the whole
//     volume) + axis (0: x, 1: y, 2: z), or [0] without edge_keys;
//   normals [V, 3] of volume's dtype, those vertex_normals gives for the keys
//     with outward_up = flip: on the side the triangles face; [0, 3] without
//     normal_spacing.
// An extent below 2 gives V = F = 0.
std::vector<at::Tensor> marching_cubes_cpu(const at::Tensor& volume, const MeshRequest& request,
                                           const std::optional<Progress>& progress = std::nullopt);

// The same on volume's CUDA device, bit for bit. When workspace_bytes is not
// null it receives the bytes of device memory the call allocated besides its
// outputs.
std::vector<at::Tensor> marching_cubes_cuda(const at::Tensor& volume, const MeshRequest& request,
                                            const std::optional<Progress>& progress = std::nullopt,
                                            int64_t* workspace_bytes = nullptr);

// The form of volume's device.
inline std::vector<at::Tensor> marching_cubes(const at::Tensor& volume, const MeshRequest& request,
                                              const std::optional<Progress>& progress = std::nullopt) {
  if (volume.is_cuda()) {
#ifdef WITH_CUDA
    return marching_cubes_cuda(volume, request, progress);
#else
    TORCH_CHECK(false, "volume is on ", volume.device(),
                " but tessavox._C was built without CUDA support; rebuild it with nvcc and a CUDA build of torch");
#endif
  }
  return marching_cubes_cpu(volume, request, progress);
}
