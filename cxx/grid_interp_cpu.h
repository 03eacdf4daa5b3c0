// The CPU grid interpolation's values written into rows the caller holds, so
// that callers can split the points among threads with no copy.
#pragma once

#include <cstdint>

#include "grid_interp_shapes.h"

// Writes to out [Np, C] the values grid_interp_cpu returns for grid
// [C, Nz, Ny, Nx] and points [Np, point_stride] (x, y, z first), bit for
// bit, on the calling thread.
void grid_interp_cpu_into(const float* grid, const GridInterpSizes& sizes, const float* points, int64_t point_stride,
                          float* out);
