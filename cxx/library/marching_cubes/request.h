// What one call of the mesher asks for, as one argument of its entries:
// mesh_request makes it from the operator's arguments, checked, so that every
// entry (the operators of each form and the pybind functions that report
// progress) reads the same request. An option of the mesher is a field here,
// an argument of the schema (marching_cubes_ops.h) and of the Python wrapper.
#pragma once

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "../checks.h"
#include "row_walk.h"

// The triangulation of a cell from its case. Only the classic tables today.
enum class MeshMethod { classic };

struct MeshRequest {
  // The iso-level, rounded to the volume's dtype by the entries. A sample is
  // below it when sample < level (NaN never is); an edge crosses it when
  // exactly one of its two samples is below.
  double level;
  // Wind the triangles the other way (the tables wind them so that their
  // normals point towards samples that are not below): the inside lies above
  // the level.
  bool flip;
  // Also return each vertex's grid edge.
  bool edge_keys;
  // Optional contiguous uint8 tensor of the volume's shape and device: only
  // the cells whose lowest corner (k, j, i) holds a nonzero value give
  // triangles. Every crossed edge still gets its vertex, so that the
  // numbering is the one without a mask; vertices of dropped cells alone are
  // referenced by no face.
  std::optional<at::Tensor> cell_mask;
  // The volume as a block of a whole volume, see block_placement; by default
  // the whole volume itself.
  mesh_rows::BlockPlacement block;
  // Optional (x, y, z), the distance between neighbouring samples: the mesh
  // gains vertex normals. The block's keys must then be its own.
  std::optional<std::vector<double>> normal_spacing;
  // The faces' dtype: int64, or int32 for half the bytes, refused (before
  // anything is written) when the vertex count does not fit it.
  at::ScalarType index_dtype = at::kLong;
  MeshMethod method = MeshMethod::classic;
};

// The placement of a volume of shape [Nz, Ny, Nx] as a block of a whole
// volume, each argument (z, y, x) and optional: offset (default 0) is the
// index of the block's first sample in the whole volume, whole_shape
// (default: offset + the block's shape) the whole volume's, and [core_begin,
// core_end) (default [0, extent - 1)) the lowest corners of the cells that
// give triangles. Refuses a block beyond the whole volume, a whole volume
// whose edge keys would not fit int64 and a core beyond the block's cells.
using Triple = std::array<int64_t, 3>;

inline void check_triple(at::OptionalIntArrayRef triple, const char* name) {
  TORCH_CHECK(!triple.has_value() || triple->size() == 3, name, " takes (z, y, x), got ", *triple);
}

inline Triple triple_or(at::OptionalIntArrayRef triple, const Triple& otherwise) {
  return triple ? Triple{(*triple)[0], (*triple)[1], (*triple)[2]} : otherwise;
}

inline void check_block_start(const Triple& offset) {
  for (int a = 0; a < 3; ++a) {
    TORCH_CHECK(offset[a] >= 0, "offset must not be negative, got ", at::IntArrayRef(offset));
  }
}

// Checked before the block's end, offset + shape, is computed.
inline void check_block_end_fits(const Triple& offset, at::IntArrayRef shape) {
  for (int a = 0; a < 3; ++a) {
    TORCH_CHECK(offset[a] <= MAX_KEYED_SAMPLES - shape[a], "a block of shape ", shape, " at offset ",
                at::IntArrayRef(offset), " lies beyond any whole volume whose edge keys fit int64");
  }
}

inline void check_block_end(const Triple& offset, at::IntArrayRef shape, const Triple& whole) {
  for (int a = 0; a < 3; ++a) {
    TORCH_CHECK(offset[a] + shape[a] <= whole[a], "a block of shape ", shape, " at offset ",
                at::IntArrayRef(offset), " does not lie in a whole volume of shape ", at::IntArrayRef(whole));
  }
}

inline void check_core(const Triple& core_begin, const Triple& core_end, const Triple& cells, at::IntArrayRef shape) {
  for (int a = 0; a < 3; ++a) {
    TORCH_CHECK(0 <= core_begin[a] && core_begin[a] <= core_end[a] && core_end[a] <= cells[a], "the core [",
                at::IntArrayRef(core_begin), ", ", at::IntArrayRef(core_end),
                ") must lie within the cells of a block of shape ", shape);
  }
}

inline mesh_rows::BlockPlacement block_placement(at::IntArrayRef shape, at::OptionalIntArrayRef offset,
                                                 at::OptionalIntArrayRef whole_shape,
                                                 at::OptionalIntArrayRef core_begin,
                                                 at::OptionalIntArrayRef core_end) {
  check_triple(offset, "offset");
  check_triple(whole_shape, "whole_shape");
  check_triple(core_begin, "core_begin");
  check_triple(core_end, "core_end");
  const Triple start = triple_or(offset, {0, 0, 0});
  check_block_start(start);
  check_block_end_fits(start, shape);
  const Triple whole = triple_or(whole_shape, {start[0] + shape[0], start[1] + shape[1], start[2] + shape[2]});
  check_block_end(start, shape, whole);
  check_edge_keys_fit(whole, "whole_shape", "[Nz, Ny, Nx]");
  Triple cells;
  for (int a = 0; a < 3; ++a) cells[a] = std::max<int64_t>(shape[a] - 1, 0);
  const Triple first = triple_or(core_begin, {0, 0, 0});
  const Triple last = triple_or(core_end, cells);
  check_core(first, last, cells, shape);
  mesh_rows::BlockPlacement block{};
  for (int a = 0; a < 3; ++a) {
    block.offset[a] = start[a];
    block.core_begin[a] = first[a];
    block.core_end[a] = last[a];
  }
  block.whole_ny = whole[1];
  block.whole_nx = whole[2];
  return block;
}

// Normals of a block are taken from its own samples, as its keys number them:
// the block lies at offset 0 of a whole volume of its rows.
inline void check_own_keys(const mesh_rows::BlockPlacement& block, const at::Tensor& volume) {
  TORCH_CHECK(block.offset[0] == 0 && block.offset[1] == 0 && block.offset[2] == 0,
              "normals need a block whose keys are its own, at offset 0, got offset ", at::IntArrayRef(block.offset));
  TORCH_CHECK(block.whole_ny == volume.size(1) && block.whole_nx == volume.size(2),
              "normals need a block whose keys are its own, in a whole volume of its rows of ", volume.size(1), " x ",
              volume.size(2), " samples, got rows of ", block.whole_ny, " x ", block.whole_nx);
}

inline void check_index_dtype(at::ScalarType index_dtype) {
  TORCH_CHECK(index_dtype == at::kLong || index_dtype == at::kInt,
              "index_dtype must be torch.int64 or torch.int32, got ", index_dtype);
}

// The request of the operator's arguments (see marching_cubes_ops.h), after
// the checks of every entry: the volume's own, on any device, then those of
// the options.
inline MeshRequest mesh_request(const at::Tensor& volume, double level, bool flip, bool edge_keys,
                                const std::optional<at::Tensor>& cell_mask, at::OptionalIntArrayRef offset,
                                at::OptionalIntArrayRef whole_shape, at::OptionalIntArrayRef core_begin,
                                at::OptionalIntArrayRef core_end, at::OptionalArrayRef<double> normal_spacing,
                                std::optional<at::ScalarType> index_dtype) {
  check_dims(volume, "volume", 3, "[Nz, Ny, Nx]");
  check_floating(volume, "volume");
  check_contiguous(volume, "volume");
  if (cell_mask) {
    check_dtype(*cell_mask, "cell_mask", at::kByte);
    check_same_shape(*cell_mask, "cell_mask", volume, "volume");
    check_contiguous(*cell_mask, "cell_mask");
    check_same_device(*cell_mask, "cell_mask", volume, "volume");
  }
  MeshRequest request{level, flip, edge_keys, cell_mask,
                      block_placement(volume.sizes(), offset, whole_shape, core_begin, core_end), std::nullopt};
  if (normal_spacing) {
    check_count(normal_spacing->size(), "normal_spacing", 3, "(x, y, z)");
    check_own_keys(request.block, volume);
    request.normal_spacing = normal_spacing->vec();
  }
  if (index_dtype) {
    check_index_dtype(*index_dtype);
    request.index_dtype = *index_dtype;
  }
  return request;
}

// An optional list as pybind11 passes it, as mesh_request takes it.
template <typename T>
at::OptionalArrayRef<T> optional_list(const std::optional<std::vector<T>>& values) {
  if (values) return at::ArrayRef<T>(*values);
  return std::nullopt;
}
