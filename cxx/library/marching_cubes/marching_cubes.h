// Iso-surface extraction of the library: an indexed mesh with one vertex per
// crossed grid edge, identical on the CPU and on a CUDA device.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// Called on the calling thread as work completes: (done, total).
using Progress = std::function<void(int64_t, int64_t)>;

// Args:
//   volume: contiguous float32 or float64 tensor [Nz, Ny, Nx]; sample
//     [k][j][i] lies at (x, y, z) = (i, j, k).
//   level: the iso-level, rounded to the volume's dtype. A sample is below it
//     when sample < level (NaN never is); an edge crosses it when exactly one
//     of its two samples is below.
//   flip: wind the triangles the other way (the tables wind them so that
//     their normals point towards samples that are not below).
//   edge_keys: also return each vertex's grid edge.
//   cell_mask: optional contiguous uint8 tensor [Nz, Ny, Nx] on volume's
//     device: only the cells whose lowest corner (k, j, i) holds a nonzero
//     value give triangles. Every crossed edge still gets its vertex, so that
//     the numbering is the one without a mask; vertices of dropped cells alone
//     are referenced by no face.
//   progress: optional, see Progress; total is 2 * Nz.
// Returns [vertices, faces, keys]:
//   vertices [V, 3] of volume's dtype, (x, y, z) in sample units, one per
//     crossed edge, numbered as row_walk.h describes;
//   faces [F, 3] int64, from the classic tables in cell order;
//   keys [V] int64, 3 * (flat index of the edge's lower sample) + axis
//     (0: x, 1: y, 2: z), or [0] when edge_keys is false.
// An extent below 2 gives V = F = 0.
std::vector<at::Tensor> marching_cubes_cpu(const at::Tensor& volume, double level, bool flip, bool edge_keys,
                                           const std::optional<at::Tensor>& cell_mask,
                                           const std::optional<Progress>& progress);

// The same on volume's CUDA device, bit for bit. When workspace_bytes is not
// null it receives the bytes of device memory the call allocated besides its
// outputs.
std::vector<at::Tensor> marching_cubes_cuda(const at::Tensor& volume, double level, bool flip, bool edge_keys,
                                            const std::optional<at::Tensor>& cell_mask,
                                            const std::optional<Progress>& progress,
                                            int64_t* workspace_bytes = nullptr);

inline std::vector<at::Tensor> marching_cubes(const at::Tensor& volume, double level, bool flip, bool edge_keys,
                                              const std::optional<at::Tensor>& cell_mask,
                                              const std::optional<Progress>& progress) {
  if (volume.is_cuda()) {
#ifdef WITH_CUDA
    return marching_cubes_cuda(volume, level, flip, edge_keys, cell_mask, progress);
#else
    TORCH_CHECK(false, "volume is on ", volume.device(),
                " but tessavox._C was built without CUDA support; rebuild it with nvcc and a CUDA build of torch");
#endif
  }
  return marching_cubes_cpu(volume, level, flip, edge_keys, cell_mask, progress);
}

#define CHECK_VOLUME_SHAPE(volume) \
  TORCH_CHECK((volume).dim() == 3, #volume " must be 3-dimensional [Nz, Ny, Nx], got shape ", (volume).sizes())
#define CHECK_VOLUME_DTYPE(volume)                                                                   \
  TORCH_CHECK((volume).scalar_type() == at::kFloat || (volume).scalar_type() == at::kDouble,         \
              #volume " must be float32 or float64, got ", (volume).scalar_type())
#define CHECK_VOLUME_CONTIGUOUS(volume) \
  TORCH_CHECK((volume).is_contiguous(), #volume " must be contiguous, got strides ", (volume).strides())
#define CHECK_CELL_MASK(cell_mask, volume)                                                                         \
  TORCH_CHECK((cell_mask).scalar_type() == at::kByte && (cell_mask).sizes() == (volume).sizes() &&                 \
                  (cell_mask).is_contiguous() && (cell_mask).device() == (volume).device(),                        \
              #cell_mask " must be a contiguous uint8 tensor of the volume's shape and device, got ",             \
              (cell_mask).scalar_type(), " ", (cell_mask).sizes(), " on ", (cell_mask).device())
