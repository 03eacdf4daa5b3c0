// Per-point coordinate handling shared by the CPU and CUDA grid interpolation.
#pragma once

#include <cstdint>

#include "host_device.h"

// Splits a coordinate into its integer part, truncated toward zero, and the
// single-precision fraction v - float(i). Converting a float outside the int32
// range to int is undefined, so such values saturate first: every float that
// large is an integer, its fraction is 0, and clamping then yields the border
// sample as it does for any coordinate beyond the grid. NaN keeps a NaN
// fraction, which turns every blend of its point into NaN.
TESSAVOX_HOST_DEVICE inline void split_coordinate(float v, int32_t& i, float& f) {
  if (v != v) {
    i = 0;
    f = v;
    return;
  }
  const float lowest = -2147483648.0f;    // -2^31, exactly representable
  const float highest = 2147483520.0f;    // the largest float below 2^31
  const float clamped = v < lowest ? lowest : (v > highest ? highest : v);
  i = static_cast<int32_t>(clamped);
  f = clamped - static_cast<float>(i);
}

// max(0, min(v, n - 1)): the neighbour index along an axis of extent n >= 1.
TESSAVOX_HOST_DEVICE inline int32_t clamp_index(int32_t v, int32_t n) {
  const int32_t upper = v < n - 1 ? v : n - 1;
  return upper > 0 ? upper : 0;
}
