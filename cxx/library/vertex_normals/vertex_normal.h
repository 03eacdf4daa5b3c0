// The unit normal at one vertex of the mesh, shared by the CPU's mesher (which
// writes it with the vertex) and the passes over edge keys on the CPU and the
// device, so that all evaluate the same arithmetic: the volume's gradient
// (central differences, one-sided at the border, along world axes) at the two
// samples of the vertex's edge, blended with the vertex's weight.
#pragma once

#include <cmath>
#include <cstdint>

#include "../../host_device.h"

// Where the samples of a flat volume lie, per axis (x, y, z).
struct SampleGrid {
  int64_t extent[3];
  int64_t stride[3];
};

// What the normals of a volume need besides its samples. The gradient is
// taken in units of the smallest spacing: the normal does not depend on the
// unit, and a weight of at most one neither overflows, as the reciprocal of
// a tiny spacing would, nor drops to zero, as a difference over a huge one
// would.
template <typename scalar_t>
struct NormalFrame {
  SampleGrid grid;
  scalar_t axis_weight[3];  // the smallest spacing / the spacing along each axis
  bool outward_up;          // negate the gradient, so that it points towards lower samples
};

// The gradient's largest component within [FAST_SCALE_MIN, FAST_SCALE_MAX]:
// its squares neither overflow nor lose bits that matter to underflow, in
// float32 or float64, so the normal is the gradient times one reciprocal
// square root.
constexpr double FAST_SCALE_MIN = 0x1p-50;
constexpr double FAST_SCALE_MAX = 0x1p50;

// The sample's index along each axis (x, y, z), from its flat index: two
// divisions, where decoding each axis on its own would take twelve per vertex.
TESSAVOX_HOST_DEVICE inline void sample_indices(int64_t sample, const SampleGrid& grid, int64_t index[3]) {
  const int64_t row = sample / grid.extent[0];
  index[0] = sample - row * grid.extent[0];
  index[2] = row / grid.extent[1];
  index[1] = row - index[2] * grid.extent[1];
}

// d samples / d axis at `sample`, whose index along the axis is n, in units
// of the smallest spacing: the difference of the neighbours on either side
// (the sample itself at the border) times the axis's weight, halved when
// they lie two samples apart, which is exact.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline scalar_t sample_derivative(const scalar_t* samples, int64_t sample, int64_t n, int axis,
                                                       const NormalFrame<scalar_t>& frame) {
  const int64_t stride = frame.grid.stride[axis];
  const bool has_below = n > 0, has_above = n + 1 < frame.grid.extent[axis];
  const scalar_t difference =
      samples[has_above ? sample + stride : sample] - samples[has_below ? sample - stride : sample];
  const scalar_t weight = frame.axis_weight[axis];
  return difference * (has_below && has_above ? weight * scalar_t(0.5) : weight);
}

// Whether every difference at both samples of an edge from the sample at
// index (x, y, z) is central, whatever the edge's axis. There the gradient is
// the same arithmetic as sample_derivative's, without choosing neighbours.
TESSAVOX_HOST_DEVICE inline bool interior_edge(const int64_t index[3], const SampleGrid& grid) {
  bool interior = true;
  for (int c = 0; c < 3; ++c) interior = interior && index[c] >= 1 && index[c] + 2 < grid.extent[c];
  return interior;
}

// Args:
//   samples: the flat volume; lower: the flat index of the edge's lower
//   sample, index: its index along each axis (x, y, z); axis: the edge's;
//   t: the vertex's place on the edge, as crossing_weight gives it.
// Writes the volume's gradient at the vertex into gradient, negated when the
// frame says so: the two samples' central differences (one-sided at the
// border) blended with the vertex's weight.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline void edge_gradient(const scalar_t* samples, int64_t lower, const int64_t index[3],
                                               int axis, scalar_t t, const NormalFrame<scalar_t>& frame,
                                               scalar_t gradient[3]) {
  const int64_t upper = lower + frame.grid.stride[axis];
  const bool interior = interior_edge(index, frame.grid);
  for (int c = 0; c < 3; ++c) {
    scalar_t at_lower, at_upper;
    if (interior) {
      const int64_t stride = frame.grid.stride[c];
      const scalar_t weight = frame.axis_weight[c] * scalar_t(0.5);
      at_lower = (scalar_t(1) - t) * ((samples[lower + stride] - samples[lower - stride]) * weight);
      at_upper = t * ((samples[upper + stride] - samples[upper - stride]) * weight);
    } else {
      const int64_t upper_index = index[c] + (c == axis ? 1 : 0);
      at_lower = (scalar_t(1) - t) * sample_derivative(samples, lower, index[c], c, frame);
      at_upper = t * sample_derivative(samples, upper, upper_index, c, frame);
    }
    gradient[c] = frame.outward_up ? -(at_lower + at_upper) : at_lower + at_upper;
  }
}

// Whether a gradient's magnitudes m take the fast path of unit_normal: none
// NaN or infinite, the largest within [FAST_SCALE_MIN, FAST_SCALE_MAX].
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline bool ordinary_gradient(const scalar_t m[3]) {
  scalar_t scale = m[0] > m[1] ? m[0] : m[1];
  scale = m[2] > scale ? m[2] : scale;
  return m[0] <= scalar_t(FAST_SCALE_MAX) && m[1] <= scalar_t(FAST_SCALE_MAX) && m[2] <= scalar_t(FAST_SCALE_MAX) &&
         scale >= scalar_t(FAST_SCALE_MIN);
}

// Writes the gradient normalised to unit length into normal, or zero where it
// is zero. Next to an infinite sample the infinite differences outweigh the
// finite ones: the normal follows their signs alone. NaN differences count as
// zero. A gradient of extreme magnitude is scaled to its largest component
// before its length is taken, so that its square neither overflows nor
// underflows.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline void unit_normal(scalar_t gradient[3], scalar_t normal[3]) {
  using std::fabs;
  using std::sqrt;
  const scalar_t magnitude[3] = {fabs(gradient[0]), fabs(gradient[1]), fabs(gradient[2])};
  if (ordinary_gradient(magnitude)) {
    const scalar_t inverse_length =
        scalar_t(1) / sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
    for (int c = 0; c < 3; ++c) normal[c] = gradient[c] * inverse_length;
    return;
  }
  bool infinite = false;
  for (int c = 0; c < 3; ++c) {
    infinite |= gradient[c] == gradient[c] && gradient[c] - gradient[c] != gradient[c] - gradient[c];
  }
  scalar_t scale = 0;
  for (int c = 0; c < 3; ++c) {
    const scalar_t g = gradient[c];
    const bool is_infinite = g == g && g - g != g - g;
    if (infinite) {
      gradient[c] = is_infinite ? (g > 0 ? scalar_t(1) : scalar_t(-1)) : scalar_t(0);
    } else if (g != g) {
      gradient[c] = 0;
    }
    scale = fabs(gradient[c]) > scale ? fabs(gradient[c]) : scale;
  }
  if (!(scale > 0)) {
    for (int c = 0; c < 3; ++c) normal[c] = 0;
    return;
  }
  scalar_t squares = 0;
  for (int c = 0; c < 3; ++c) {
    gradient[c] = gradient[c] / scale;
    squares = squares + gradient[c] * gradient[c];
  }
  const scalar_t length = sqrt(squares);
  for (int c = 0; c < 3; ++c) normal[c] = gradient[c] / length;
}

// The unit normal at a vertex: unit_normal of edge_gradient.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline void edge_normal(const scalar_t* samples, int64_t lower, const int64_t index[3], int axis,
                                             scalar_t t, const NormalFrame<scalar_t>& frame, scalar_t normal[3]) {
  scalar_t gradient[3];
  edge_gradient(samples, lower, index, axis, t, frame, gradient);
  unit_normal(gradient, normal);
}

// edge_normal at the vertex of an edge key: 3 * (flat index of the edge's
// lower sample) + axis, its weight from the edge's samples and level (rounded
// to scalar_t) as the mesher computes it.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline void vertex_normal(const scalar_t* samples, int64_t key, scalar_t level,
                                               const NormalFrame<scalar_t>& frame, scalar_t normal[3]) {
  const int axis = static_cast<int>(key % 3);
  const int64_t lower = key / 3, upper = lower + frame.grid.stride[axis];
  scalar_t t = (level - samples[lower]) / (samples[upper] - samples[lower]);
  if (t != t) t = scalar_t(0.5);  // a NaN sample, or two infinite ones: the middle of the edge
  int64_t index[3];
  sample_indices(lower, frame.grid, index);
  edge_normal(samples, lower, index, axis, t, frame, normal);
}
