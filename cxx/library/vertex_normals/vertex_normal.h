// The unit normal at one vertex of the mesh, shared by the CPU and device
// passes so that both evaluate the same arithmetic: the volume's gradient
// (central differences, one-sided at the border, in world units) at the two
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

// The sample's index along each axis (x, y, z), from its flat index: two
// divisions, where decoding each axis on its own would take twelve per vertex.
TESSAVOX_HOST_DEVICE inline void sample_indices(int64_t sample, const SampleGrid& grid, int64_t index[3]) {
  const int64_t row = sample / grid.extent[0];
  index[0] = sample - row * grid.extent[0];
  index[2] = row / grid.extent[1];
  index[1] = row - index[2] * grid.extent[1];
}

// d samples / d axis at `sample`, whose index along the axis is n, divided by
// the distance between the two samples it differences.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline scalar_t sample_derivative(const scalar_t* samples, int64_t sample, int64_t n, int axis,
                                                       const SampleGrid& grid, scalar_t step) {
  const int64_t below = n > 0 ? n - 1 : n, above = n + 1 < grid.extent[axis] ? n + 1 : n;
  const scalar_t difference =
      samples[sample + (above - n) * grid.stride[axis]] - samples[sample + (below - n) * grid.stride[axis]];
  return difference / (static_cast<scalar_t>(above - below) * step);
}

// Args:
//   samples: the flat volume; key: 3 * (flat index of the edge's lower
//   sample) + axis; level: rounded to scalar_t; step: the spacing (x, y, z);
//   outward_up: negate the gradient, so that it points towards lower samples.
// Writes the gradient normalised to unit length into normal, or zero where it
// is zero. Next to an infinite sample the infinite differences outweigh the
// finite ones: the normal follows their signs alone. NaN differences count as
// zero. The gradient is scaled to its largest component before its length is
// taken, so that its square neither overflows nor underflows.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline void vertex_normal(const scalar_t* samples, int64_t key, scalar_t level,
                                               const SampleGrid& grid, const scalar_t step[3], bool outward_up,
                                               scalar_t normal[3]) {
  using std::fabs;
  using std::sqrt;
  const int axis = static_cast<int>(key % 3);
  const int64_t lower = key / 3, upper = lower + grid.stride[axis];
  scalar_t t = (level - samples[lower]) / (samples[upper] - samples[lower]);
  if (t != t) t = scalar_t(0.5);  // a NaN sample, or two infinite ones: the middle of the edge
  int64_t index[3];
  sample_indices(lower, grid, index);
  scalar_t gradient[3];
  bool infinite = false;
  for (int c = 0; c < 3; ++c) {
    const int64_t upper_index = index[c] + (c == axis ? 1 : 0);
    const scalar_t at_lower = (scalar_t(1) - t) * sample_derivative(samples, lower, index[c], c, grid, step[c]);
    const scalar_t at_upper = t * sample_derivative(samples, upper, upper_index, c, grid, step[c]);
    gradient[c] = outward_up ? -(at_lower + at_upper) : at_lower + at_upper;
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
