// What grid interpolation needs to know about one point, for the forward and
// the gradients, on the CPU and the device alike: the eight neighbour samples,
// the weights the value gives them, the derivatives of those weights, and the
// loop over the channels that gives the point's own gradient (point_grads).
//
// Corner (i, j, k), with i, j, k in {0, 1} the side along x, y and z, is
// numbered i + 2j + 4k. Along each axis the value blends the neighbours lo and
// hi with weights 1 - f and f:
// - border padding: lo = clamp(trunc(p)), hi = clamp(trunc(p) + 1) and
//   f = p - trunc(p), negative in the band (-1, 0), where it extrapolates.
//   Where lo == hi the value is constant along the axis, so its derivative
//   there is zero. At an integer coordinate the derivative is the one of the
//   cell the value reads: the right-hand one for k >= 0, where f = 0 and the
//   samples k, k + 1 are blended, and zero at -1 (a clamped cell).
// - zeros padding: lo = floor(p), hi = lo + 1 and f = p - floor(p), as
//   grid_sample; a neighbour outside the grid reads as 0 and takes no
//   gradient.
// - nearest: the one sample at round(p), halves to even as grid_sample; the
//   value is piecewise constant, so the point's derivatives are zero.
#pragma once

#include <cmath>
#include <cstdint>

#include "../../grid_coords.h"

// The per-point functions that every loop over the points calls, inlined
// into those loops, where the options they take are constants: compilers
// left to themselves call locate_point and corner_weights for each point,
// which on one channel is half of the backward's time.
#if defined(__CUDACC__)
#define POINT_INLINE __forceinline__
#elif defined(__GNUC__)
#define POINT_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define POINT_INLINE __forceinline
#else
#define POINT_INLINE inline
#endif

enum GridPadding : int64_t { PADDING_BORDER = 0, PADDING_ZEROS = 1 };

template <typename scalar_t>
struct PointCell {
  int32_t index[3][2];      // the neighbours (lo, hi) along x, y, z, clamped into the grid
  scalar_t weight[3][2];    // their weights 1 - f and f
  bool moves[3];            // the value changes along the axis
  uint8_t outside;          // bit `corner`: the corner lies outside the grid (zeros padding)
  bool nearest;             // the value is the sample of corner 0
  bool nan;                 // a coordinate is NaN
};

// Splits v into whole + fraction: whole = trunc(v), or floor(v) with `floor`,
// saturated to the int32 range as split_coordinate does (float coordinates
// with border padding go through split_coordinate itself, whose bits the
// exact forward fixes). NaN keeps a NaN fraction.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE POINT_INLINE void split_whole(scalar_t v, bool floor, int32_t& whole, scalar_t& fraction) {
  if (v != v) {
    whole = 0;
    fraction = v;
    return;
  }
  const scalar_t lowest = -2147483648.0;
  const scalar_t highest = 2147483520.0;
  const scalar_t clamped = v < lowest ? lowest : (v > highest ? highest : v);
  whole = static_cast<int32_t>(clamped);
  if (floor && static_cast<scalar_t>(whole) > clamped) --whole;
  fraction = clamped - static_cast<scalar_t>(whole);
}

// The nearest integer to v, halves to even, saturated to the int32 range.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline int32_t nearest_index(scalar_t v) {
  const scalar_t lowest = -2147483648.0;
  const scalar_t highest = 2147483520.0;
  return static_cast<int32_t>(nearbyint(static_cast<double>(v < lowest ? lowest : (v > highest ? highest : v))));
}

// The neighbours lo and hi of coordinate v along an axis, before they are
// clamped into the grid, and the fraction f, hi's weight.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE POINT_INLINE void split_axis(scalar_t v, bool zeros, bool nearest, int32_t& lo, int32_t& hi,
                                                  scalar_t& f) {
  if (nearest) {
    lo = hi = v != v ? 0 : nearest_index(v);
    f = v != v ? v : scalar_t(0);  // NaN stays in the fraction
    return;
  }
  if constexpr (sizeof(scalar_t) == sizeof(float)) {
    if (zeros) {
      split_whole(v, true, lo, f);
    } else {
      split_coordinate(v, lo, f);
    }
  } else {
    split_whole(v, zeros, lo, f);
  }
  hi = lo + 1;
}

template <typename scalar_t>
TESSAVOX_HOST_DEVICE POINT_INLINE PointCell<scalar_t> locate_point(const scalar_t p[3], int32_t Nx, int32_t Ny,
                                                                   int32_t Nz, int64_t padding = PADDING_BORDER,
                                                                   bool nearest = false) {
  const int32_t extent[3] = {Nx, Ny, Nz};
  const bool zeros = padding == PADDING_ZEROS;
  PointCell<scalar_t> cell;
  cell.nan = false;
  cell.nearest = nearest;
  cell.outside = 0;
  for (int a = 0; a < 3; ++a) {
    cell.nan = cell.nan || p[a] != p[a];
    int32_t lo, hi;
    scalar_t f;
    split_axis(p[a], zeros, nearest, lo, hi, f);
    for (int side = 0; side < 2; ++side) {
      const int32_t i = side ? hi : lo;
      const bool out = i < 0 || i >= extent[a];
      if (zeros && out) {
        // The corners on this side of axis a: bit a of the corner number.
        for (int corner = 0; corner < 8; ++corner) {
          if (((corner >> a) & 1) == side) cell.outside |= static_cast<uint8_t>(1u << corner);
        }
      }
      cell.index[a][side] = clamp_index(i, extent[a]);
    }
    cell.weight[a][0] = 1 - f;
    cell.weight[a][1] = f;
    cell.moves[a] = !nearest && (zeros || cell.index[a][0] != cell.index[a][1]);
  }
  return cell;
}

// Derivative of weight[a][side] along axis a: -1 and +1, or 0 where the value
// does not change along the axis.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline scalar_t weight_slope(const PointCell<scalar_t>& cell, int a, int side) {
  return cell.moves[a] ? (side ? 1 : -1) : 0;
}

// The weight that a point's gradient gives each corner sample. Without a
// direction it is the value's weight w_x w_y w_z; with a direction u it is
// the derivative of that weight along u, the weight of the corner in the
// point's directional derivative. A NaN point gives nothing to any sample, and
// nor does a corner outside the grid.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE POINT_INLINE void corner_weights(const PointCell<scalar_t>& cell, const scalar_t* direction,
                                                      scalar_t weights[8]) {
  for (int corner = 0; corner < 8; ++corner) {
    const int i = corner & 1, j = (corner >> 1) & 1, k = corner >> 2;
    const scalar_t wx = cell.weight[0][i], wy = cell.weight[1][j], wz = cell.weight[2][k];
    scalar_t weight;
    if (cell.nearest) {
      weight = corner == 0 && direction == nullptr ? 1 : 0;
    } else if (direction == nullptr) {
      weight = wx * wy * wz;
    } else {
      weight = direction[0] * (weight_slope(cell, 0, i) * wy * wz) +
               direction[1] * (wx * weight_slope(cell, 1, j) * wz) +
               direction[2] * (wx * wy * weight_slope(cell, 2, k));
    }
    weights[corner] = cell.nan || ((cell.outside >> corner) & 1) ? scalar_t(0) : weight;
  }
}

// Offsets of a point's eight corner samples within one channel plane.
struct CornerOffsets {
  int64_t offset[8];
};

template <typename scalar_t>
TESSAVOX_HOST_DEVICE POINT_INLINE CornerOffsets corner_offsets(const PointCell<scalar_t>& cell, int32_t Nx,
                                                               int32_t Ny) {
  CornerOffsets corners;
  for (int corner = 0; corner < 8; ++corner) {
    const int64_t x = cell.index[0][corner & 1];
    const int64_t y = cell.index[1][(corner >> 1) & 1];
    const int64_t z = cell.index[2][corner >> 2];
    corners.offset[corner] = (z * Ny + y) * Nx + x;
  }
  return corners;
}

// The eight corner samples of one channel plane, 0 for corners outside the grid.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE POINT_INLINE void read_corners(const PointCell<scalar_t>& cell, const CornerOffsets& corners,
                                                    const scalar_t* channel, scalar_t s[8]) {
  for (int corner = 0; corner < 8; ++corner) {
    s[corner] = (cell.outside >> corner) & 1 ? scalar_t(0) : channel[corners.offset[corner]];
  }
}

// The value at the point: the blend along x, then y, then z, each
// a * (1 - f) + b * f rounded on its own; the sample itself for nearest.
// A NaN coordinate gives NaN: its fraction is NaN.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline scalar_t nan_of(const PointCell<scalar_t>& cell) {
  return cell.weight[0][1] + cell.weight[1][1] + cell.weight[2][1];
}

template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline scalar_t interpolated_value(const PointCell<scalar_t>& cell, const scalar_t s[8]) {
  if (cell.nearest) return cell.nan ? nan_of(cell) : s[0];
  const scalar_t(&w)[3][2] = cell.weight;
  const scalar_t c00 = s[0] * w[0][0] + s[1] * w[0][1];
  const scalar_t c10 = s[2] * w[0][0] + s[3] * w[0][1];
  const scalar_t c01 = s[4] * w[0][0] + s[5] * w[0][1];
  const scalar_t c11 = s[6] * w[0][0] + s[7] * w[0][1];
  const scalar_t c0 = c00 * w[1][0] + c10 * w[1][1];
  const scalar_t c1 = c01 * w[1][0] + c11 * w[1][1];
  return c0 * w[2][0] + c1 * w[2][1];
}

// First and mixed second derivatives of the blend of eight corner samples,
// from differences of the samples (more accurate than sums of signed
// products where the samples are large and their differences small). first
// holds d/dx, d/dy, d/dz; mixed holds d2/dxdy, d2/dxdz, d2/dydz. The blend is
// linear along each axis, so d2/dx2 and its likes are zero. NaN points give
// NaN throughout. value_t is scalar_t, or on the CPU a few channels side by
// side (lanes that add, subtract and scale as scalar_t does, each on its own).
template <typename scalar_t, typename value_t>
TESSAVOX_HOST_DEVICE inline void blend_derivatives(const PointCell<scalar_t>& cell, const value_t s[8],
                                                   value_t first[3], value_t mixed[3]) {
  const scalar_t(&w)[3][2] = cell.weight;
  const value_t dx[4] = {s[1] - s[0], s[3] - s[2], s[5] - s[4], s[7] - s[6]};  // along x at (y, z) 00, 10, 01, 11
  const value_t dy[4] = {s[2] - s[0], s[3] - s[1], s[6] - s[4], s[7] - s[5]};  // along y at (x, z) 00, 10, 01, 11
  const value_t dz[4] = {s[4] - s[0], s[5] - s[1], s[6] - s[2], s[7] - s[3]};  // along z at (x, y) 00, 10, 01, 11
  const bool moves_across[3] = {cell.moves[0] && cell.moves[1], cell.moves[0] && cell.moves[2],
                                cell.moves[1] && cell.moves[2]};
  const value_t zero(scalar_t(0)), nan(nan_of(cell));
  first[0] = cell.moves[0] ? (dx[0] * w[1][0] + dx[1] * w[1][1]) * w[2][0] + (dx[2] * w[1][0] + dx[3] * w[1][1]) * w[2][1]
                           : zero;
  first[1] = cell.moves[1] ? (dy[0] * w[0][0] + dy[1] * w[0][1]) * w[2][0] + (dy[2] * w[0][0] + dy[3] * w[0][1]) * w[2][1]
                           : zero;
  first[2] = cell.moves[2] ? (dz[0] * w[0][0] + dz[1] * w[0][1]) * w[1][0] + (dz[2] * w[0][0] + dz[3] * w[0][1]) * w[1][1]
                           : zero;
  mixed[0] = moves_across[0] ? (dx[1] - dx[0]) * w[2][0] + (dx[3] - dx[2]) * w[2][1] : zero;
  mixed[1] = moves_across[1] ? (dx[2] - dx[0]) * w[1][0] + (dx[3] - dx[1]) * w[1][1] : zero;
  mixed[2] = moves_across[2] ? (dy[2] - dy[0]) * w[0][0] + (dy[3] - dy[1]) * w[0][1] : zero;
  if (cell.nan) {
    for (int a = 0; a < 3; ++a) first[a] = mixed[a] = nan;
  }
}

// Adds one channel's part of a point's gradient along x, y, z to grad, from
// the channel's derivatives (blend_derivatives) and its grad_output g, and
// writes its directional derivative along u where `directional` is given.
// Without a direction u (null) the gradient is that of the value; with one,
// that of the directional derivative.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline void add_channel_grads(const scalar_t first[3], const scalar_t mixed[3], scalar_t g,
                                                   const scalar_t* u, scalar_t* directional, scalar_t grad[3]) {
  if (u == nullptr) {
    for (int a = 0; a < 3; ++a) grad[a] += g * first[a];
    return;
  }
  if (directional != nullptr) *directional = u[0] * first[0] + u[1] * first[1] + u[2] * first[2];
  // d/dp_b of sum_a u_a d/dp_a: only the mixed derivatives remain.
  grad[0] += g * (u[1] * mixed[0] + u[2] * mixed[1]);
  grad[1] += g * (u[0] * mixed[0] + u[2] * mixed[2]);
  grad[2] += g * (u[0] * mixed[1] + u[1] * mixed[2]);
}

// One point's gradient along x, y, z, summed over the channels in order, and
// (with a direction u, where `directional` is given) its directional
// derivative in each channel. vol holds C channels, channel c at c *
// channel_stride from the corners' offsets; grad_output and directional are
// the point's rows of C values.
template <typename scalar_t>
TESSAVOX_HOST_DEVICE inline void point_grads(const PointCell<scalar_t>& cell, const CornerOffsets& corners,
                                             const scalar_t* vol, int64_t channel_stride, int32_t C,
                                             const scalar_t* grad_output, const scalar_t* u, scalar_t* directional,
                                             scalar_t grad[3]) {
  for (int a = 0; a < 3; ++a) grad[a] = 0;
  for (int32_t c = 0; c < C; ++c) {
    scalar_t samples[8];
    read_corners(cell, corners, vol + c * channel_stride, samples);
    scalar_t first[3], mixed[3];
    blend_derivatives(cell, samples, first, mixed);
    add_channel_grads(first, mixed, grad_output[c], u, directional != nullptr ? directional + c : nullptr, grad);
  }
}
