// The argument checks of the library's entries: each tests one condition and
// names the parameter it refuses and what it got. An entry's list of them
// runs first, before any allocation.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "../checks.h"

inline void check_cpu(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.device().is_cpu(), name, " must be a CPU tensor, got one on ", t.device());
}

// A tensor that device code reads (is_device_tensor).
inline void check_device_tensor(const at::Tensor& t, const char* name) {
  TORCH_CHECK(is_device_tensor(t), name, " must be a CUDA tensor, got one on ", t.device());
}

inline void check_same_device(const at::Tensor& t, const char* name, const at::Tensor& like, const char* like_name) {
  TORCH_CHECK(t.device() == like.device(), name, " must be on the device of ", like_name, ", ", like.device(),
              ", got ", t.device());
}

inline void check_contiguous(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.is_contiguous(), name, " must be contiguous, got strides ", t.strides());
}

inline void check_dtype(const at::Tensor& t, const char* name, at::ScalarType dtype) {
  TORCH_CHECK(t.scalar_type() == dtype, name, " must be a ", dtype, " tensor, got ", t.scalar_type());
}

inline void check_floating(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.scalar_type() == at::kFloat || t.scalar_type() == at::kDouble, name,
              " must be float32 or float64, got ", t.scalar_type());
}

inline void check_same_dtype(const at::Tensor& t, const char* name, const at::Tensor& like, const char* like_name) {
  TORCH_CHECK(t.scalar_type() == like.scalar_type(), name, " must be a ", like.scalar_type(), " tensor like ",
              like_name, ", got ", t.scalar_type());
}

// `layout` names the dimensions, as "[Nz, Ny, Nx]".
inline void check_dims(const at::Tensor& t, const char* name, int64_t dims, const char* layout) {
  TORCH_CHECK(t.dim() == dims, name, " must be ", dims, "-dimensional ", layout, ", got shape ", t.sizes());
}

inline void check_at_least_dims(const at::Tensor& t, const char* name, int64_t dims) {
  TORCH_CHECK(t.dim() >= dims, name, " must have at least ", dims, " dimensions, got shape ", t.sizes());
}

inline void check_size(const at::Tensor& t, const char* name, int64_t dim, int64_t size, const char* layout) {
  TORCH_CHECK(t.size(dim) == size, name, " must have shape ", layout, ", got ", t.sizes());
}

inline void check_same_shape(const at::Tensor& t, const char* name, const at::Tensor& like, const char* like_name) {
  TORCH_CHECK(t.sizes() == like.sizes(), name, " must have the shape of ", like_name, ", ", like.sizes(), ", got ",
              t.sizes());
}

// A list of numbers such as (x, y, z); `layout` names them.
inline void check_count(size_t count, const char* name, size_t expected, const char* layout) {
  TORCH_CHECK(count == expected, name, " must hold ", expected, " numbers ", layout, ", got ", count);
}

inline void check_not_negative(int64_t value, const char* name) {
  TORCH_CHECK(value >= 0, name, " must not be negative, got ", value);
}

inline void check_positive(int64_t value, const char* name) {
  TORCH_CHECK(value > 0, name, " must be positive, got ", value);
}

// A mesh's faces in either index dtype the mesher writes.
inline void check_index_dtype_of(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.scalar_type() == at::kLong || t.scalar_type() == at::kInt, name, " must be int64 or int32, got ",
              t.scalar_type());
}

// A contiguous int64 CPU tensor [N, columns] of indices (faces, pairs).
inline void check_index_table(const at::Tensor& t, const char* name, int64_t columns, const char* layout) {
  check_dims(t, name, 2, layout);
  check_size(t, name, 1, columns, layout);
  check_dtype(t, name, at::kLong);
  check_contiguous(t, name);
  check_cpu(t, name);
}

// The most samples a volume may have for its edge keys, 3 * (flat index of a
// sample) + axis, to fit int64 up to 3 * samples + 2.
constexpr int64_t MAX_KEYED_SAMPLES = (std::numeric_limits<int64_t>::max() - 2) / 3;

// Whether a volume of these extents (none negative) has at most
// MAX_KEYED_SAMPLES samples; the product is never formed past that.
inline bool edge_keys_fit(at::IntArrayRef extents) {
  for (const int64_t extent : extents) {
    if (extent == 0) return true;
  }
  int64_t samples = 1;
  for (const int64_t extent : extents) {
    if (samples > MAX_KEYED_SAMPLES / extent) return false;
    samples *= extent;
  }
  return true;
}

// `layout` names the extents, as "(nx, ny, nz)".
inline void check_edge_keys_fit(at::IntArrayRef extents, const char* name, const char* layout) {
  TORCH_CHECK(edge_keys_fit(extents), name, " must number the edges of its samples in int64: 3 * (the product of ",
              layout, ") + 2 must be at most ", std::numeric_limits<int64_t>::max(), ", got ", extents);
}
