// Iso-surface extraction of the library: an indexed mesh with one vertex per
// crossed grid edge, identical on the CPU and on a CUDA device.
#pragma once

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "row_walk.h"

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
//   block: optional, the volume as a block of a whole volume, see
//     mesh_rows::BlockPlacement and block_placement; the whole volume when
//     absent.
//   normal_spacing: optional, (x, y, z), the distance between neighbouring
//     samples: the mesh gains vertex normals. Its keys must then be the
//     volume's own: a block lies at offset 0 of a whole volume of its rows.
// Returns [vertices, faces, keys] and, with normal_spacing, normals:
//   vertices [V, 3] of volume's dtype, (x, y, z) in sample units of the whole
//     volume, one per crossed edge of the core cells, numbered as row_walk.h
//     describes;
//   faces [F, 3] int64, from the classic tables in cell order;
//   keys [V] int64, 3 * (flat index of the edge's lower sample in the whole
//     volume) + axis (0: x, 1: y, 2: z), or [0] when edge_keys is false;
//   normals [V, 3] of volume's dtype, those vertex_normals gives for the keys
//     with outward_up = flip: on the side the triangles face.
// An extent below 2 gives V = F = 0.
std::vector<at::Tensor> marching_cubes_cpu(const at::Tensor& volume, double level, bool flip, bool edge_keys,
                                           const std::optional<at::Tensor>& cell_mask,
                                           const std::optional<Progress>& progress,
                                           const std::optional<mesh_rows::BlockPlacement>& block = std::nullopt,
                                           at::OptionalArrayRef<double> normal_spacing = std::nullopt);

// The same on volume's CUDA device, bit for bit. When workspace_bytes is not
// null it receives the bytes of device memory the call allocated besides its
// outputs.
std::vector<at::Tensor> marching_cubes_cuda(const at::Tensor& volume, double level, bool flip, bool edge_keys,
                                            const std::optional<at::Tensor>& cell_mask,
                                            const std::optional<Progress>& progress,
                                            const std::optional<mesh_rows::BlockPlacement>& block = std::nullopt,
                                            at::OptionalArrayRef<double> normal_spacing = std::nullopt,
                                            int64_t* workspace_bytes = nullptr);

inline std::vector<at::Tensor> marching_cubes(const at::Tensor& volume, double level, bool flip, bool edge_keys,
                                              const std::optional<at::Tensor>& cell_mask,
                                              const std::optional<Progress>& progress,
                                              const std::optional<mesh_rows::BlockPlacement>& block = std::nullopt,
                                              at::OptionalArrayRef<double> normal_spacing = std::nullopt) {
  if (volume.is_cuda()) {
#ifdef WITH_CUDA
    return marching_cubes_cuda(volume, level, flip, edge_keys, cell_mask, progress, block, normal_spacing);
#else
    TORCH_CHECK(false, "volume is on ", volume.device(),
                " but tessavox._C was built without CUDA support; rebuild it with nvcc and a CUDA build of torch");
#endif
  }
  return marching_cubes_cpu(volume, level, flip, edge_keys, cell_mask, progress, block, normal_spacing);
}

// An optional (z, y, x) as pybind11 passes it, as block_placement takes it.
inline at::OptionalIntArrayRef optional_triple(const std::optional<std::vector<int64_t>>& values) {
  if (values) return at::IntArrayRef(*values);
  return std::nullopt;
}

// The placement of a volume of shape [Nz, Ny, Nx] as a block of a whole
// volume, from the bindings' arguments, each (z, y, x) and each optional:
// offset (default 0) is the index of the block's first sample in the whole
// volume, whole_shape (default: offset + the block's shape) the whole
// volume's, and [core_begin, core_end) (default [0, extent - 1)) the lowest
// corners of the cells that give triangles. Refuses a block beyond the whole
// volume and a core beyond the block's cells.
inline mesh_rows::BlockPlacement block_placement(at::IntArrayRef shape, at::OptionalIntArrayRef offset,
                                                 at::OptionalIntArrayRef whole_shape,
                                                 at::OptionalIntArrayRef core_begin,
                                                 at::OptionalIntArrayRef core_end) {
  for (const auto* triple : {&offset, &whole_shape, &core_begin, &core_end}) {
    TORCH_CHECK(!triple->has_value() || (*triple)->size() == 3,
                "offset, whole_shape, core_begin and core_end take (z, y, x), got ", **triple);
  }
  mesh_rows::BlockPlacement block{};
  int64_t whole[3];
  for (int a = 0; a < 3; ++a) {
    const int64_t cells = std::max<int64_t>(shape[a] - 1, 0);
    block.offset[a] = offset ? (*offset)[a] : 0;
    whole[a] = whole_shape ? (*whole_shape)[a] : block.offset[a] + shape[a];
    block.core_begin[a] = core_begin ? (*core_begin)[a] : 0;
    block.core_end[a] = core_end ? (*core_end)[a] : cells;
    TORCH_CHECK(block.offset[a] >= 0 && block.offset[a] + shape[a] <= whole[a], "a block of shape ", shape,
                " at offset ", at::IntArrayRef(block.offset), " does not lie in a whole volume of shape ",
                at::IntArrayRef(whole));
    TORCH_CHECK(0 <= block.core_begin[a] && block.core_begin[a] <= block.core_end[a] && block.core_end[a] <= cells,
                "the core [", at::IntArrayRef(block.core_begin), ", ", at::IntArrayRef(block.core_end),
                ") must lie within the cells of a block of shape ", shape);
  }
  block.whole_ny = whole[1];
  block.whole_nx = whole[2];
  return block;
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
#define CHECK_NORMAL_SPACING(normal_spacing)                                                           \
  TORCH_CHECK((normal_spacing).size() == 3, #normal_spacing " must hold three numbers (x, y, z), got ", \
              (normal_spacing).size())
// Normals of a block are taken from its own samples, as its keys number them.
#define CHECK_OWN_KEYS(block, volume)                                                                                \
  TORCH_CHECK(!(block) || ((block)->offset[0] == 0 && (block)->offset[1] == 0 && (block)->offset[2] == 0 &&         \
                           (block)->whole_ny == (volume).size(1) && (block)->whole_nx == (volume).size(2)),         \
              "normals need a block whose keys are its own: at offset 0 of a whole volume of its rows")
