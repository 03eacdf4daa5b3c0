// Trilinear interpolation of a feature grid [C, Nz, Ny, Nx] at points [Np, 3+],
// on the calling thread. Coordinates are in sample units: vol[c][k][j][i] lies
// at (x, y, z) = (i, j, k).
//
// Built with -ffp-contract=off: in each blend the two products are rounded on
// their own before the sum.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "checks.h"
#include "cpu_features.h"
#include "grid_coords.h"
#include "grid_interp_cpu.h"
#include "grid_interp_shapes.h"


// GCC and Clang on x86-64 also build the channel loop for AVX2, which the
// processor picks at run time, so one build runs on any x86-64.
#if defined(__GNUC__) && defined(__x86_64__)
#define GRID_INTERP_AVX2
#include <immintrin.h>
#endif

// Points are served in chunks, channel by channel: each channel plane is then
// read by one stream of requests at a time, which the prefetches keep ahead
// of, rather than by one stream per channel. Where a chunk holds several
// points per grid row and there are channels enough to repay it, the chunk is
// also served sorted by the grid row of its lowest neighbours, so that each
// plane is read in ascending order through a small window of rows that stays
// in cache. The order of service changes no bit of any result: each point is
// computed on its own, with the same operations as in a plain loop.

// Points per chunk: bounds the scratch memory whatever Np is.
constexpr int64_t CHUNK_POINTS = int64_t{1} << 17;
// Channels served per pass over a chunk: bounds the buffer of results that
// wait in served order before they are written to the output rows.
constexpr int32_t CHANNEL_BLOCK = 8;
// Sorting costs about as much as serving two channels of a chunk in its given
// order; below these figures (measured on 128^3 and 256^3 grids with random
// points) it does not pay for itself.
constexpr int32_t SORT_MIN_CHANNELS = 4;
constexpr int64_t SORT_MIN_POINTS_PER_ROW = 4;
// Points ahead whose samples are requested from memory while the current point
// is blended.
constexpr int64_t PREFETCH_DISTANCE = 16;

// a * (1 - t) + b * t with the first product in double, the second in single
// precision, the sum in double, rounded once to single precision.
static inline float blend(float a, float b, float t) {
  const double one_minus_t = 1.0 - static_cast<double>(t);
  const double weighted_a = static_cast<double>(a) * one_minus_t;
  const double weighted_b = static_cast<double>(b * t);
  return static_cast<float>(weighted_a + weighted_b);
}

#if defined(TESSAVOX_SSE2)
// blend on the four lanes of a and b at once, each lane rounded as blend
// rounds it: the first product and the sum in double, the second product in
// single precision.
static inline __m128 blend4(__m128 a, __m128 b, float t) {
  const __m128d one_minus_t = _mm_set1_pd(1.0 - static_cast<double>(t));
  const __m128 weighted_b = _mm_mul_ps(b, _mm_set1_ps(t));
  const __m128d low = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(a), one_minus_t), _mm_cvtps_pd(weighted_b));
  const __m128d high = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), one_minus_t),
                                  _mm_cvtps_pd(_mm_movehl_ps(weighted_b, weighted_b)));
  return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

// blend4 on the two low lanes alone.
static inline __m128 blend2(__m128 a, __m128 b, float t) {
  const __m128d weighted_a = _mm_mul_pd(_mm_cvtps_pd(a), _mm_set1_pd(1.0 - static_cast<double>(t)));
  return _mm_cvtpd_ps(_mm_add_pd(weighted_a, _mm_cvtps_pd(_mm_mul_ps(b, _mm_set1_ps(t)))));
}

// Two neighbouring samples (p[0], p[1]) in the low lanes.
static inline __m128 load_pair(const float* p) {
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The blends of the scalar form, the four along x in one blend4 and the two
// along y in one blend2: the same operations on the same values, so the same
// bits. r00, r01, r10 and r11 are the rows of the lower x neighbours at
// (y0, z0), (y1, z0), (y0, z1) and (y1, z1); dx is 0 where x is clamped.
static inline float trilinear(const float* r00, const float* r01, const float* r10, const float* r11, int64_t dx,
                              float fx, float fy, float fz) {
  __m128 lower, upper;  // (r00, r01, r10, r11) at x0 and at x0 + dx
  if (dx != 0) {
    const __m128 z0 = _mm_movelh_ps(load_pair(r00), load_pair(r01));
    const __m128 z1 = _mm_movelh_ps(load_pair(r10), load_pair(r11));
    lower = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0));
    upper = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1));
  } else {
    lower = upper = _mm_setr_ps(r00[0], r01[0], r10[0], r11[0]);
  }
  const __m128 along_x = blend4(lower, upper, fx);  // (c00, c01, c10, c11)
  // (c00, c10) against (c01, c11): (c0, c1) in the low lanes.
  const __m128 along_y = blend2(_mm_shuffle_ps(along_x, along_x, _MM_SHUFFLE(2, 0, 2, 0)),
                                _mm_shuffle_ps(along_x, along_x, _MM_SHUFFLE(3, 1, 3, 1)), fy);
  return blend(_mm_cvtss_f32(along_y), _mm_cvtss_f32(_mm_shuffle_ps(along_y, along_y, 1)), fz);
}
#endif

struct GridShape {
  int32_t Nx, Ny, Nz;
};

// The cells of a chunk's points in the order they are served: the offset of
// the lowest neighbour (x0, y0, z0) within a channel plane, whether the upper
// neighbour differs from the lower one along x, y and z (it does not where the
// index is clamped), and the fractions.
struct ChunkCells {
  std::vector<int64_t> offset;
  std::vector<uint8_t> steps;
  std::vector<float> fx, fy, fz;
};

constexpr uint8_t STEP_X = 1, STEP_Y = 2, STEP_Z = 4;
// STEP_X in each of four steps bytes read as one word.
constexpr uint32_t ALL_STEP_X = 0x01010101u * STEP_X;

// Stores the cell of a point at served position j and returns the row of its
// lowest neighbours, z0 * Ny + y0.
static inline int64_t locate(const float* point, const GridShape& grid, ChunkCells& cells, int64_t j) {
  int32_t ix, iy, iz;
  split_coordinate(point[0], ix, cells.fx[j]);
  split_coordinate(point[1], iy, cells.fy[j]);
  split_coordinate(point[2], iz, cells.fz[j]);
  const int64_t x0 = clamp_index(ix, grid.Nx), y0 = clamp_index(iy, grid.Ny), z0 = clamp_index(iz, grid.Nz);
  cells.steps[j] = static_cast<uint8_t>((clamp_index(ix + 1, grid.Nx) != x0 ? STEP_X : 0) |
                                        (clamp_index(iy + 1, grid.Ny) != y0 ? STEP_Y : 0) |
                                        (clamp_index(iz + 1, grid.Nz) != z0 ? STEP_Z : 0));
  const int64_t row = z0 * grid.Ny + y0;
  cells.offset[j] = row * grid.Nx + x0;
  return row;
}

// Where chunks are sorted (only where a chunk has several points per grid row,
// so rows fit in 32 bits): the row of each point in the given order, the first
// served position of each row, and the point served at each position.
struct ChunkOrder {
  std::vector<uint32_t> row;
  std::vector<uint32_t> row_start;
  std::vector<uint32_t> point;
};

// Locates the chunk's points in their given order and, when `order` is given
// and their rows do not already ascend, sorts them by row (a stable counting
// sort) and locates them again in that order. Returns whether they were
// sorted, in which case order->point maps served positions to points.
static bool locate_chunk(const float* points, int64_t point_stride, int64_t count, const GridShape& grid,
                         ChunkCells& cells, ChunkOrder* order) {
  bool ascending = true;
  int64_t previous = 0;
  for (int64_t j = 0; j < count; ++j) {
    const int64_t row = locate(points + j * point_stride, grid, cells, j);
    if (order != nullptr) {
      ascending = ascending && row >= previous;
      previous = row;
      order->row[j] = static_cast<uint32_t>(row);
    }
  }
  if (order == nullptr || ascending) return false;

  std::vector<uint32_t>& start = order->row_start;
  std::fill(start.begin(), start.end(), 0);
  for (int64_t j = 0; j < count; ++j) ++start[order->row[j] + 1];
  for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  for (int64_t j = 0; j < count; ++j) order->point[start[order->row[j]]++] = static_cast<uint32_t>(j);
  for (int64_t j = 0; j < count; ++j) locate(points + order->point[j] * point_stride, grid, cells, j);
  return true;
}

// Asks for the samples of the point at served position j ahead of their use.
static inline void prefetch_cell(const float* channel, const ChunkCells& cells, int64_t j, int64_t row_stride,
                                 int64_t plane_stride) {
  const float* r00 = channel + cells.offset[j];
  const uint8_t steps = cells.steps[j];
  const float* r10 = r00 + (steps & STEP_Z ? plane_stride : 0);
  prefetch(r00);
  prefetch(r10);
  if (steps & STEP_Y) {
    prefetch(r00 + row_stride);
    prefetch(r10 + row_stride);
  }
}

// The value of one channel at the point at served position j.
static inline float interpolate_point(const float* channel, const ChunkCells& cells, int64_t j, int64_t row_stride,
                                      int64_t plane_stride) {
  const uint8_t steps = cells.steps[j];
  const int64_t dx = steps & STEP_X ? 1 : 0;
  const int64_t dy = steps & STEP_Y ? row_stride : 0;
  const int64_t dz = steps & STEP_Z ? plane_stride : 0;
  const float* r00 = channel + cells.offset[j];
  const float* r01 = r00 + dy;
  const float* r10 = r00 + dz;
  const float* r11 = r10 + dy;
#if defined(TESSAVOX_SSE2)
  return trilinear(r00, r01, r10, r11, dx, cells.fx[j], cells.fy[j], cells.fz[j]);
#else
  const float fx = cells.fx[j], fy = cells.fy[j], fz = cells.fz[j];
  const float c00 = blend(r00[0], r00[dx], fx);
  const float c01 = blend(r01[0], r01[dx], fx);
  const float c10 = blend(r10[0], r10[dx], fx);
  const float c11 = blend(r11[0], r11[dx], fx);
  const float c0 = blend(c00, c01, fy);
  const float c1 = blend(c10, c11, fy);
  return blend(c0, c1, fz);
#endif
}

// One channel at every served point of a chunk, into `values` in served order.
static void interpolate_channel(const float* channel, const GridShape& grid, const ChunkCells& cells, int64_t count,
                                float* values) {
  const int64_t row_stride = grid.Nx;
  const int64_t plane_stride = static_cast<int64_t>(grid.Ny) * grid.Nx;
  for (int64_t j = 0; j < count; ++j) {
    if (j + PREFETCH_DISTANCE < count) prefetch_cell(channel, cells, j + PREFETCH_DISTANCE, row_stride, plane_stride);
    values[j] = interpolate_point(channel, cells, j, row_stride, plane_stride);
  }
}

#if defined(GRID_INTERP_AVX2)
// blend on four lanes, one point each, each rounded as blend rounds it;
// one_minus_t: 1 - t in double.
__attribute__((target("avx2"))) static inline __m128 blend_points(__m128 a, __m128 b, __m128 t,
                                                                   __m256d one_minus_t) {
  const __m256d weighted_a = _mm256_mul_pd(_mm256_cvtps_pd(a), one_minus_t);
  return _mm256_cvtpd_ps(_mm256_add_pd(weighted_a, _mm256_cvtps_pd(_mm_mul_ps(b, t))));
}

__attribute__((target("avx2"))) static inline __m256d one_minus(__m128 t) {
  return _mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_cvtps_pd(t));
}

// Of four points' corner rows, the samples at x0 (first) and at x0 + 1
// (second), a lane per point.
__attribute__((target("avx2"))) static inline void load_rows(const float* const rows[4], __m128& first,
                                                              __m128& second) {
  // (x0, x0 + 1) of points 0 and 1, then of points 2 and 3.
  const __m128 p01 = _mm_movelh_ps(load_pair(rows[0]), load_pair(rows[1]));
  const __m128 p23 = _mm_movelh_ps(load_pair(rows[2]), load_pair(rows[3]));
  first = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
  second = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
}

// interpolate_channel with four points side by side, a lane each, each
// corner row's two samples loaded as one pair: each lane goes through the
// operations of interpolate_point in its order, so the bits are the same.
// A group with a point clamped along x, whose pair would reach past its
// row, takes interpolate_point.
__attribute__((target("avx2"))) static void interpolate_channel_avx2(const float* channel, const GridShape& grid,
                                                                      const ChunkCells& cells, int64_t count,
                                                                      float* values) {
  const int64_t row_stride = grid.Nx;
  const int64_t plane_stride = static_cast<int64_t>(grid.Ny) * grid.Nx;
  int64_t j = 0;
  for (; j + 4 <= count; j += 4) {
    for (int64_t q = j + PREFETCH_DISTANCE; q < std::min(j + 4 + PREFETCH_DISTANCE, count); ++q) {
      prefetch_cell(channel, cells, q, row_stride, plane_stride);
    }
    uint32_t step_bytes;
    std::memcpy(&step_bytes, cells.steps.data() + j, sizeof(step_bytes));
    if ((step_bytes & ALL_STEP_X) != ALL_STEP_X) {
      // A point clamped along x: its upper sample is its lower one.
      for (int64_t q = j; q < j + 4; ++q) values[q] = interpolate_point(channel, cells, q, row_stride, plane_stride);
      continue;
    }
    const float *r00[4], *r01[4], *r10[4], *r11[4];
    for (int q = 0; q < 4; ++q) {
      const uint8_t steps = cells.steps[j + q];
      r00[q] = channel + cells.offset[j + q];
      r01[q] = r00[q] + (steps & STEP_Y ? row_stride : 0);
      r10[q] = r00[q] + (steps & STEP_Z ? plane_stride : 0);
      r11[q] = r10[q] + (steps & STEP_Y ? row_stride : 0);
    }
    const __m128 fx = _mm_loadu_ps(cells.fx.data() + j), fy = _mm_loadu_ps(cells.fy.data() + j),
                 fz = _mm_loadu_ps(cells.fz.data() + j);
    const __m256d one_minus_fx = one_minus(fx), one_minus_fy = one_minus(fy);
    __m128 lower, upper;
    load_rows(r00, lower, upper);
    const __m128 c00 = blend_points(lower, upper, fx, one_minus_fx);
    load_rows(r01, lower, upper);
    const __m128 c01 = blend_points(lower, upper, fx, one_minus_fx);
    load_rows(r10, lower, upper);
    const __m128 c10 = blend_points(lower, upper, fx, one_minus_fx);
    load_rows(r11, lower, upper);
    const __m128 c11 = blend_points(lower, upper, fx, one_minus_fx);
    const __m128 c0 = blend_points(c00, c01, fy, one_minus_fy);
    const __m128 c1 = blend_points(c10, c11, fy, one_minus_fy);
    _mm_storeu_ps(values + j, blend_points(c0, c1, fz, one_minus(fz)));
  }
  for (; j < count; ++j) values[j] = interpolate_point(channel, cells, j, row_stride, plane_stride);
}
#endif

using ChannelLoop = void (*)(const float*, const GridShape&, const ChunkCells&, int64_t, float*);

static ChannelLoop channel_loop() {
#if defined(GRID_INTERP_AVX2)
  if (__builtin_cpu_supports("avx2")) return interpolate_channel_avx2;
#endif
  return interpolate_channel;
}

void grid_interp_cpu_into(const float* grid, const GridInterpSizes& sizes, const float* pts, int64_t point_stride,
                          float* out) {
  const auto [Nx, Ny, Nz, C, Np] = sizes;
  if (C == 0 || Np == 0) return;
  const int64_t plane = static_cast<int64_t>(Nz) * Ny * Nx;
  const GridShape shape{Nx, Ny, Nz};

  const int64_t chunk = std::min<int64_t>(Np, CHUNK_POINTS);
  const int64_t rows = static_cast<int64_t>(Nz) * Ny;
  const bool sort_chunks = C >= SORT_MIN_CHANNELS && rows <= chunk / SORT_MIN_POINTS_PER_ROW;
  const int32_t channel_block = std::min(C, CHANNEL_BLOCK);
  ChunkCells cells{std::vector<int64_t>(chunk), std::vector<uint8_t>(chunk), std::vector<float>(chunk),
                   std::vector<float>(chunk), std::vector<float>(chunk)};
  ChunkOrder order;
  if (sort_chunks) order = {std::vector<uint32_t>(chunk), std::vector<uint32_t>(rows + 1), std::vector<uint32_t>(chunk)};
  std::vector<float> values(chunk * channel_block);
  static const ChannelLoop loop = channel_loop();

  for (int64_t first = 0; first < Np; first += chunk) {
    const int64_t count = std::min<int64_t>(chunk, Np - first);
    const bool sorted =
        locate_chunk(pts + first * point_stride, point_stride, count, shape, cells, sort_chunks ? &order : nullptr);
    for (int32_t c0 = 0; c0 < C; c0 += channel_block) {
      const int32_t block = std::min(channel_block, C - c0);
      for (int32_t k = 0; k < block; ++k) {
        loop(grid + (c0 + k) * plane, shape, cells, count, values.data() + k * count);
      }
      const auto out_row = [&](int64_t j) {
        return out + (first + (sorted ? order.point[j] : j)) * static_cast<int64_t>(C) + c0;
      };
      int64_t j = 0;
#if defined(TESSAVOX_SSE2)
      if (block % 4 == 0) {
        // Four points at a time, four channels at a time: a 4 x 4 transpose
        // in registers, from four channels' values to four points' rows.
        for (; j + 4 <= count; j += 4) {
          float* rows[4] = {out_row(j), out_row(j + 1), out_row(j + 2), out_row(j + 3)};
          for (int32_t k = 0; k < block; k += 4) {
            const float* channel_values = values.data() + k * count + j;
            __m128 r0 = _mm_loadu_ps(channel_values), r1 = _mm_loadu_ps(channel_values + count),
                   r2 = _mm_loadu_ps(channel_values + 2 * count), r3 = _mm_loadu_ps(channel_values + 3 * count);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(rows[0] + k, r0);
            _mm_storeu_ps(rows[1] + k, r1);
            _mm_storeu_ps(rows[2] + k, r2);
            _mm_storeu_ps(rows[3] + k, r3);
          }
        }
      }
#endif
      for (; j < count; ++j) {
        float* row = out_row(j);
        for (int32_t k = 0; k < block; ++k) row[k] = values[k * count + j];
      }
    }
  }
}

at::Tensor grid_interp_cpu(at::Tensor vol, at::Tensor points) {
  CHECK_CPU(vol);
  CHECK_CONTIGUOUS(vol);
  CHECK_DIM(vol, 4);
  CHECK_CPU(points);
  CHECK_CONTIGUOUS(points);
  CHECK_DIM(points, 2);

  const GridInterpSizes sizes = grid_interp_sizes(vol, points);

  // The typed views refuse any element type but float, before anything is
  // allocated; both inputs and the output are contiguous, so the loops then
  // index their memory directly.
  const float* grid = vol.accessor<float, 4>().data();
  const float* pts = points.accessor<float, 2>().data();
  at::Tensor output = at::empty({sizes.Np, sizes.C}, at::TensorOptions().dtype(at::kFloat).device(vol.device()));
  grid_interp_cpu_into(grid, sizes, pts, points.size(1), output.accessor<float, 2>().data());
  return output;
}
