// What the gradients of grid interpolation need to know about one point, for
// the CPU and the device alike: the eight neighbour samples the forward reads,
// the weights it gives them, the derivatives of those weights, and the loop
// over the channels that gives the point's own gradient (point_grads).
//
// Corner (i, j, k), with i, j, k in {0, 1} the side along x, y and z, is
// numbered i + 2j + 4k. Along each axis the forward blends the clamped
// neighbours lo = clamp(trunc(p)) and hi = clamp(trunc(p) + 1) with weights
// 1 - f and f, f = p - trunc(p) (negative in the band (-1, 0), where it
// extrapolates). Where lo == hi the value is constant along the axis, so its
// derivative there is zero. At an integer coordinate the derivative is the one
// of the cell the forward reads: the right-hand one for k >= 0, where f = 0
// and the samples k, k + 1 are blended, and zero at -1 (a clamped cell).
#pragma once

#include <cstdint>

#include "../../grid_coords.h"

struct PointCell {
  int32_t index[3][2];  // the neighbours (lo, hi) along x, y, z
  float weight[3][2];   // their weights 1 - f and f
  bool moves[3];        // lo != hi: the value changes along the axis
  bool nan;             // a coordinate is NaN
};

TESSAVOX_HOST_DEVICE inline PointCell locate_point(const float p[3], int32_t Nx, int32_t Ny, int32_t Nz) {
  const int32_t extent[3] = {Nx, Ny, Nz};
  PointCell cell;
  cell.nan = false;
  for (int a = 0; a < 3; ++a) {
    int32_t i;
    float f;
    split_coordinate(p[a], i, f);
    cell.index[a][0] = clamp_index(i, extent[a]);
    cell.index[a][1] = clamp_index(i + 1, extent[a]);
    cell.weight[a][0] = 1.0f - f;
    cell.weight[a][1] = f;
    cell.moves[a] = cell.index[a][0] != cell.index[a][1];
    cell.nan = cell.nan || f != f;
  }
  return cell;
}

// Derivative of weight[a][side] along axis a: -1 and +1, or 0 where the axis
// is clamped.
TESSAVOX_HOST_DEVICE inline float weight_slope(const PointCell& cell, int a, int side) {
  return cell.moves[a] ? (side ? 1.0f : -1.0f) : 0.0f;
}

// The weight that a point's gradient gives each corner sample. Without a
// direction it is the forward's weight w_x w_y w_z; with a direction u it is
// the derivative of that weight along u, the weight of the corner in the
// point's directional derivative. A NaN point gives nothing to any sample.
TESSAVOX_HOST_DEVICE inline void corner_weights(const PointCell& cell, const float* direction, float weights[8]) {
  for (int corner = 0; corner < 8; ++corner) {
    const int i = corner & 1, j = (corner >> 1) & 1, k = corner >> 2;
    const float wx = cell.weight[0][i], wy = cell.weight[1][j], wz = cell.weight[2][k];
    if (cell.nan) {
      weights[corner] = 0.0f;
    } else if (direction == nullptr) {
      weights[corner] = wx * wy * wz;
    } else {
      weights[corner] = direction[0] * (weight_slope(cell, 0, i) * wy * wz) +
                        direction[1] * (wx * weight_slope(cell, 1, j) * wz) +
                        direction[2] * (wx * wy * weight_slope(cell, 2, k));
    }
  }
}

// First and mixed second derivatives of the blend of eight corner samples,
// from differences of the samples (more accurate than sums of signed
// products where the samples are large and their differences small). first
// holds d/dx, d/dy, d/dz; mixed holds d2/dxdy, d2/dxdz, d2/dydz. The blend is
// linear along each axis, so d2/dx2 and its likes are zero. NaN points give
// NaN throughout.
TESSAVOX_HOST_DEVICE inline void blend_derivatives(const PointCell& cell, const float s[8], float first[3],
                                                   float mixed[3]) {
  const float(&w)[3][2] = cell.weight;
  const float dx[4] = {s[1] - s[0], s[3] - s[2], s[5] - s[4], s[7] - s[6]};  // along x at (y, z) sides 00, 10, 01, 11
  const float dy[4] = {s[2] - s[0], s[3] - s[1], s[6] - s[4], s[7] - s[5]};  // along y at (x, z) sides 00, 10, 01, 11
  const float dz[4] = {s[4] - s[0], s[5] - s[1], s[6] - s[2], s[7] - s[3]};  // along z at (x, y) sides 00, 10, 01, 11
  first[0] = cell.moves[0] ? (dx[0] * w[1][0] + dx[1] * w[1][1]) * w[2][0] + (dx[2] * w[1][0] + dx[3] * w[1][1]) * w[2][1]
                           : 0.0f;
  first[1] = cell.moves[1] ? (dy[0] * w[0][0] + dy[1] * w[0][1]) * w[2][0] + (dy[2] * w[0][0] + dy[3] * w[0][1]) * w[2][1]
                           : 0.0f;
  first[2] = cell.moves[2] ? (dz[0] * w[0][0] + dz[1] * w[0][1]) * w[1][0] + (dz[2] * w[0][0] + dz[3] * w[0][1]) * w[1][1]
                           : 0.0f;
  mixed[0] = cell.moves[0] && cell.moves[1] ? (dx[1] - dx[0]) * w[2][0] + (dx[3] - dx[2]) * w[2][1] : 0.0f;
  mixed[1] = cell.moves[0] && cell.moves[2] ? (dx[2] - dx[0]) * w[1][0] + (dx[3] - dx[1]) * w[1][1] : 0.0f;
  mixed[2] = cell.moves[1] && cell.moves[2] ? (dy[2] - dy[0]) * w[0][0] + (dy[3] - dy[1]) * w[0][1] : 0.0f;
  if (cell.nan) {
    const float nan = w[0][1] + w[1][1] + w[2][1];  // the fractions, one of which is NaN
    for (int a = 0; a < 3; ++a) first[a] = mixed[a] = nan;
  }
}

// Offsets of a point's eight corner samples within one channel plane.
struct CornerOffsets {
  int64_t offset[8];
};

TESSAVOX_HOST_DEVICE inline CornerOffsets corner_offsets(const PointCell& cell, int32_t Nx, int32_t Ny) {
  CornerOffsets corners;
  for (int corner = 0; corner < 8; ++corner) {
    const int64_t x = cell.index[0][corner & 1];
    const int64_t y = cell.index[1][(corner >> 1) & 1];
    const int64_t z = cell.index[2][corner >> 2];
    corners.offset[corner] = (z * Ny + y) * Nx + x;
  }
  return corners;
}

// One point's gradient along x, y, z, summed over the channels in order, and
// (with a direction u, where `directional` is given) its directional
// derivative in each channel. vol holds C channel planes of `plane` samples;
// grad_output and directional are the point's rows of C values. Without a
// direction the gradient is that of the value; with one, that of the
// directional derivative.
TESSAVOX_HOST_DEVICE inline void point_grads(const PointCell& cell, const CornerOffsets& corners, const float* vol,
                                             int64_t plane, int32_t C, const float* grad_output, const float* u,
                                             float* directional, float grad[3]) {
  for (int a = 0; a < 3; ++a) grad[a] = 0.0f;
  for (int32_t c = 0; c < C; ++c) {
    const float* channel = vol + c * plane;
    float samples[8];
    for (int corner = 0; corner < 8; ++corner) samples[corner] = channel[corners.offset[corner]];
    float first[3], mixed[3];
    blend_derivatives(cell, samples, first, mixed);
    const float g = grad_output[c];
    if (u == nullptr) {
      for (int a = 0; a < 3; ++a) grad[a] += g * first[a];
      continue;
    }
    if (directional != nullptr) directional[c] = u[0] * first[0] + u[1] * first[1] + u[2] * first[2];
    // d/dp_b of sum_a u_a d/dp_a: only the mixed derivatives remain.
    grad[0] += g * (u[1] * mixed[0] + u[2] * mixed[1]);
    grad[1] += g * (u[0] * mixed[0] + u[2] * mixed[2]);
    grad[2] += g * (u[0] * mixed[1] + u[1] * mixed[2]);
  }
}
