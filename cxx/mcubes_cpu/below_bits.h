// The classification of mcubes_cpu: one bit per sample, set where the sample
// is below the level, and the visit of the cells that the bits show crossed.
#pragma once

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "../cpu_features.h"

// Bits of samples row[0 .. n-1], n <= 64, bit i for row[i].
static inline uint64_t below_bits(const float* row, int64_t n, float threshold) {
  uint64_t bits = 0;
  int64_t i = 0;
#if defined(TESSAVOX_SSE2)
  // An ordered compare, false for NaN, exactly as the scalar <.
  const __m128 level = _mm_set1_ps(threshold);
  for (; i + 4 <= n; i += 4) {
    const int four = _mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(row + i), level));
    bits |= static_cast<uint64_t>(four) << i;
  }
#endif
  for (; i < n; ++i) bits |= static_cast<uint64_t>(row[i] < threshold) << i;
  return bits;
}

// The bit planes of two neighbouring z planes of samples. Rows are padded to
// whole 64-bit words with clear bits.
class BelowBits {
 public:
  BelowBits(int64_t D1, int64_t D2) : D1_(D1), D2_(D2), words_((D2 + 63) / 64), bits_(2 * D1 * words_) {}

  int64_t words_per_row() const { return words_; }

  void classify(const float* plane, int64_t row_stride, int64_t z, float threshold) {
    for (int64_t y = 0; y < D1_; ++y) {
      const float* row = plane + y * row_stride;
      uint64_t* out = row_bits(z, y);
      for (int64_t w = 0; w < words_; ++w) {
        out[w] = below_bits(row + 64 * w, std::min<int64_t>(64, D2_ - 64 * w), threshold);
      }
    }
  }

  const uint64_t* row_bits(int64_t z, int64_t y) const { return bits_.data() + ((z & 1) * D1_ + y) * words_; }
  uint64_t* row_bits(int64_t z, int64_t y) { return bits_.data() + ((z & 1) * D1_ + y) * words_; }

 private:
  int64_t D1_, D2_, words_;
  std::vector<uint64_t> bits_;
};

// Visits the cells with a crossing in the order z, y, x and hands each, with
// its cube index, to the welder: wholly below or wholly above runs of 64 cells
// cost a few word operations.
template <typename Welder>
static void visit_crossed_cells(const at::TensorAccessor<float, 3>& vol, float threshold, Welder& welder) {
  const int64_t D0 = vol.size(0), D1 = vol.size(1), D2 = vol.size(2);
  const float* data = vol.data();
  BelowBits below(D1, D2);
  const int64_t words = below.words_per_row();
  below.classify(data, vol.stride(1), 0, threshold);
  for (int64_t z = 0; z < D0 - 1; ++z) {
    below.classify(data + (z + 1) * vol.stride(0), vol.stride(1), z + 1, threshold);
    welder.begin_slice(z);
    for (int64_t y = 0; y < D1 - 1; ++y) {
      welder.begin_row(y, z);
      // Rows of the four sample columns around a row of cells: (dy, dz).
      const uint64_t* r00 = below.row_bits(z, y);
      const uint64_t* r10 = below.row_bits(z, y + 1);
      const uint64_t* r01 = below.row_bits(z + 1, y);
      const uint64_t* r11 = below.row_bits(z + 1, y + 1);
      for (int64_t w = 0; w < words; ++w) {
        // Bit b of a word: the sample at x = 64 w + b; of its shifted twin: at x + 1.
        const auto shifted = [&](const uint64_t* row) {
          return (row[w] >> 1) | (w + 1 < words ? row[w + 1] << 63 : 0);
        };
        const uint64_t a0 = r00[w], a1 = shifted(r00), b0 = r10[w], b1 = shifted(r10);
        const uint64_t c0 = r01[w], c1 = shifted(r01), d0 = r11[w], d1 = shifted(r11);
        const uint64_t any_below = a0 | a1 | b0 | b1 | c0 | c1 | d0 | d1;
        const uint64_t all_below = a0 & a1 & b0 & b1 & c0 & c1 & d0 & d1;
        const int64_t cells_left = D2 - 1 - 64 * w;  // cells x < D2 - 1 exist
        const uint64_t in_volume = cells_left >= 64 ? ~uint64_t{0} : (uint64_t{1} << cells_left) - 1;
        uint64_t crossed = any_below & ~all_below & in_volume;
        while (crossed != 0) {
          const int bit = std::countr_zero(crossed);
          crossed &= crossed - 1;
          // Bit k of the cube index: corner k is below the level.
          const int cubeindex = static_cast<int>((a0 >> bit & 1) | (a1 >> bit & 1) << 1 | (c1 >> bit & 1) << 2 |
                                                 (c0 >> bit & 1) << 3 | (b0 >> bit & 1) << 4 |
                                                 (b1 >> bit & 1) << 5 | (d1 >> bit & 1) << 6 | (d0 >> bit & 1) << 7);
          welder.cell(64 * w + bit, y, z, cubeindex);
        }
      }
    }
    welder.end_slice(z);
  }
}
