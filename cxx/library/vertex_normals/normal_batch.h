// The CPU mesher's normals of a run of consecutively numbered vertices (a
// row's vertices on edges along one axis): their gradients are listed first,
// then made unit normals together. Taken vertex by vertex, each normal waits
// on its square root and then its division, the longest waits of the
// mesher's writing; listed, the gradients of a run are computed back to
// back, and on x86-64 float32 normals are then taken four at a time in SSE
// lanes, as are the three components of a gradient away from the border.
// Each lane rounds as edge_gradient and unit_normal's fast path do, and a
// gradient off that path takes unit_normal itself, so the normals are those
// of edge_normal bit for bit.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "../../cpu_features.h"
#include "vertex_normal.h"

// A sample's index along each axis (x, y, z).
using SampleIndex = std::array<int64_t, 3>;

// The normals of a run of consecutively numbered vertices, written from the
// first one's place: the gradients of up to CAPACITY vertices are listed,
// (x, y, z) and a spare lane each, then written as normals at once.
template <typename scalar_t>
class NormalBatch {
 public:
  static constexpr int CAPACITY = 64;

  NormalBatch(const NormalFrame<scalar_t>& frame, scalar_t* normals) : frame_(frame), normals_(normals) {}

  // Adds the next vertex of the run, on the edge along `axis` from the sample
  // `lower` at index (x, y, z), at weight t.
  void add(const scalar_t* samples, int64_t lower, const SampleIndex& index, int axis, scalar_t t) {
    edge_gradient(samples, lower, index.data(), axis, t, frame_, gradient_[count_]);
    if (++count_ == CAPACITY) write();
  }

  // Writes the normals of the vertices added since the last write.
  void write() {
    for (int n = 0; n < count_; ++n) unit_normal(gradient_[n], normals_ + 3 * n);
    normals_ += 3 * count_;
    count_ = 0;
  }

 private:
  const NormalFrame<scalar_t>& frame_;
  scalar_t* normals_;  // the next vertex's
  alignas(16) scalar_t gradient_[CAPACITY][4];
  int count_ = 0;
};

#if defined(TESSAVOX_SSE2)
template <>
class NormalBatch<float> {
 public:
  static constexpr int CAPACITY = 64;

  NormalBatch(const NormalFrame<float>& frame, float* normals)
      : frame_(frame),
        normals_(normals),
        half_weight_(_mm_mul_ps(_mm_setr_ps(frame.axis_weight[0], frame.axis_weight[1], frame.axis_weight[2], 0.0f),
                                _mm_set1_ps(0.5f))),
        sign_(_mm_set1_ps(frame.outward_up ? -0.0f : 0.0f)) {}

  void add(const float* samples, int64_t lower, const SampleIndex& index, int axis, float t) {
    list_gradient(samples, lower, index, axis, t, gradient_[count_]);
    if (++count_ == CAPACITY) write();
  }

  void write() {
    write_listed();
    normals_ += 3 * count_;
    count_ = 0;
  }

 private:
  void list_gradient(const float* samples, int64_t lower, const SampleIndex& index, int axis, float t,
                     float* gradient) {
    if (!interior_edge(index.data(), frame_.grid)) {
      edge_gradient(samples, lower, index.data(), axis, t, frame_, gradient);
      return;
    }
    // edge_gradient's central differences at the lower and the upper sample,
    // one axis a lane. Along x the edge's two samples lie side by side, and
    // so do their neighbours along each axis: (l[-1], l[0], l[1], l[2]) and
    // pairs along y and z, five loads instead of twelve.
    const int64_t* stride = frame_.grid.stride;
    const float* l = samples + lower;
    __m128 at_lower_differences, at_upper_differences;
    if (axis == 0) {
      const __m128 row = _mm_loadu_ps(l - 1);
      const __m128 along_x = _mm_sub_ps(_mm_movehl_ps(row, row), row);
      const __m128 along_yz = _mm_sub_ps(_mm_movelh_ps(sample_pair(l + stride[1]), sample_pair(l + stride[2])),
                                         _mm_movelh_ps(sample_pair(l - stride[1]), sample_pair(l - stride[2])));
      const __m128 xy = _mm_unpacklo_ps(along_x, along_yz);  // (x at lower, y at lower, x at upper, y at upper)
      at_lower_differences = _mm_shuffle_ps(xy, along_yz, _MM_SHUFFLE(2, 2, 1, 0));
      at_upper_differences = _mm_shuffle_ps(xy, along_yz, _MM_SHUFFLE(3, 3, 3, 2));
    } else {
      const float* u = l + stride[axis];
      at_lower_differences = _mm_sub_ps(_mm_setr_ps(l[stride[0]], l[stride[1]], l[stride[2]], 0.0f),
                                        _mm_setr_ps(l[-stride[0]], l[-stride[1]], l[-stride[2]], 0.0f));
      at_upper_differences = _mm_sub_ps(_mm_setr_ps(u[stride[0]], u[stride[1]], u[stride[2]], 0.0f),
                                        _mm_setr_ps(u[-stride[0]], u[-stride[1]], u[-stride[2]], 0.0f));
    }
    const __m128 at_lower = _mm_mul_ps(_mm_set1_ps(1.0f - t), _mm_mul_ps(at_lower_differences, half_weight_));
    const __m128 at_upper = _mm_mul_ps(_mm_set1_ps(t), _mm_mul_ps(at_upper_differences, half_weight_));
    _mm_store_ps(gradient, _mm_xor_ps(_mm_add_ps(at_lower, at_upper), sign_));
  }

  // Samples p[0] and p[1] in the low lanes, in one load of eight bytes
  // wherever they lie.
  static __m128 sample_pair(const float* p) {
    double pair;
    std::memcpy(&pair, p, sizeof pair);
    return _mm_castpd_ps(_mm_set_sd(pair));
  }

  void write_listed() {
    if (count_ <= 1) {
      // A vertex alone waits on its own square root either way.
      if (count_ == 1) unit_normal(gradient_[0], normals_);
      return;
    }
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 fast_max = _mm_set1_ps(static_cast<float>(FAST_SCALE_MAX));
    const __m128 fast_min = _mm_set1_ps(static_cast<float>(FAST_SCALE_MIN));
    // The last four lanes are filled up with zero gradients, never stored.
    for (int n = count_; n % 4 != 0; ++n) _mm_store_ps(gradient_[n], _mm_setzero_ps());
    for (int n = 0; n < count_; n += 4) {
      // The gradients of four vertices, one component a register.
      __m128 x = _mm_load_ps(gradient_[n]), y = _mm_load_ps(gradient_[n + 1]), z = _mm_load_ps(gradient_[n + 2]),
             w = _mm_load_ps(gradient_[n + 3]);
      _MM_TRANSPOSE4_PS(x, y, z, w);
      const __m128 mx = _mm_andnot_ps(sign, x), my = _mm_andnot_ps(sign, y), mz = _mm_andnot_ps(sign, z);
      // ordinary_gradient in lanes: no NaN passes the first three compares,
      // so the largest magnitude is the plain maximum.
      const __m128 ordinary = _mm_and_ps(
          _mm_and_ps(_mm_cmple_ps(mx, fast_max), _mm_cmple_ps(my, fast_max)),
          _mm_and_ps(_mm_cmple_ps(mz, fast_max), _mm_cmpge_ps(_mm_max_ps(_mm_max_ps(mx, my), mz), fast_min)));
      const __m128 squares = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
      const __m128 inverse_length = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(squares));
      const __m128 nx = _mm_mul_ps(x, inverse_length), ny = _mm_mul_ps(y, inverse_length),
                   nz = _mm_mul_ps(z, inverse_length);
      // Back to (x, y, z) of each vertex: (x0 y0 z0 x1), (y1 z1 x2 y2), (z2 x3 y3 z3).
      const __m128 xy_low = _mm_unpacklo_ps(nx, ny), xy_high = _mm_unpackhi_ps(nx, ny);
      const __m128 first = _mm_shuffle_ps(xy_low, _mm_shuffle_ps(nz, nx, _MM_SHUFFLE(1, 1, 0, 0)),
                                          _MM_SHUFFLE(2, 0, 1, 0));
      const __m128 second = _mm_shuffle_ps(_mm_shuffle_ps(ny, nz, _MM_SHUFFLE(1, 1, 1, 1)), xy_high,
                                           _MM_SHUFFLE(1, 0, 2, 0));
      const __m128 third = _mm_shuffle_ps(_mm_shuffle_ps(nz, xy_high, _MM_SHUFFLE(2, 2, 2, 2)),
                                          _mm_shuffle_ps(xy_high, nz, _MM_SHUFFLE(3, 3, 3, 3)),
                                          _MM_SHUFFLE(2, 0, 2, 0));
      // Only the listed vertices' normals are stored.
      float* out = normals_ + 3 * n;
      const int lanes = std::min(4, count_ - n);
      if (lanes >= 3) {
        _mm_storeu_ps(out, first);
        _mm_storeu_ps(out + 4, second);
        if (lanes == 4) {
          _mm_storeu_ps(out + 8, third);
        } else {
          _mm_store_ss(out + 8, third);
        }
      } else if (lanes == 2) {
        _mm_storeu_ps(out, first);
        _mm_storel_pi(reinterpret_cast<__m64*>(out + 4), second);
      } else {
        _mm_storel_pi(reinterpret_cast<__m64*>(out), first);
        _mm_store_ss(out + 2, _mm_movehl_ps(first, first));
      }
      const int fast = _mm_movemask_ps(ordinary) | (0xF << lanes & 0xF);
      if (fast == 0xF) continue;
      for (int lane = 0; lane < lanes; ++lane) {
        if (!(fast >> lane & 1)) unit_normal(gradient_[n + lane], out + 3 * lane);
      }
    }
  }

  const NormalFrame<float>& frame_;
  float* normals_;  // the next vertex's
  const __m128 half_weight_;  // half of each axis's weight, as edge_gradient takes it
  const __m128 sign_;         // the sign bit where the gradient is negated
  alignas(16) float gradient_[CAPACITY][4];  // a multiple of four vertices
  int count_ = 0;
};
#endif
