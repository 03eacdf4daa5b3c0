// Gradients of grid interpolation on the CPU, in one pass over the z layers of
// the grids. The points are first listed by the layer of their lower corners
// (in point order within each layer). The layers are then split among the
// threads, and each layer
// - sums the contributions to its samples of vol_grad, point by point in
//   point order and corner by corner, the sums a plain loop over the points
//   gives: vol_grad does not depend on the number of threads, and a single
//   channel is split as well as many. Its contributions come from its own
//   points' lower corners and from the upper corners of the layer below's
//   points, whose weights and samples the layer below kept: the two
//   streams, each in point order, are merged. Each layer is summed channels
//   last in a buffer that stays in cache, then written once to vol_grad,
//   which is not filled with zeros first, and whose pages are mapped a layer
//   at a time (cpu_features.h);
// - gives its own points their rows of points_grad and directional, each row
//   written by one thread.
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/zeros_like.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "../../cpu_features.h"
#include "grid_interp.h"

namespace {

// Points counted and listed by one task of the listing.
constexpr int64_t LIST_GRAIN = 1 << 16;
// Points ahead whose coordinates are requested from memory while listing:
// the processor's own prefetching stops at each 4 KiB page.
constexpr int64_t LIST_PREFETCH_POINTS = 128;
// Contributions (points or samples, times channels) worth a task of the layer pass.
constexpr int64_t LAYER_WORK_GRAIN = 1 << 16;
// On one channel the layer pass costs about 3.3 times the pass by point
// (about 50 against 15 ns a point on 32^3 and 64^3 grids): it is run where
// it gets more threads than that.
constexpr int64_t LAYER_PASS_MIN_TASKS = 4;
// Entries ahead in a layer's list whose rows are requested from memory while
// the current point is handled: a layer's points lie scattered through the
// inputs.
constexpr int64_t PREFETCH_DISTANCE = 16;

// For each of the B * Nz layers (grid b, z): the points whose lower corners
// lie in it, in point order, entries[start[l]] to entries[start[l + 1]] for
// layer l = b * Nz + z.
struct LayerLists {
  std::vector<int64_t> start;
  std::unique_ptr<int64_t[]> entries;
};

template <typename scalar_t, bool ZEROS, bool NEAREST>
LayerLists list_points_by_layer(const scalar_t* points, const BatchSizes& sizes) {
  const auto [Nx, Ny, Nz, C, B, Np, K] = sizes;
  const int64_t count = B * Np, layers = B * Nz;
  // Blocks of points in order, each counted and placed by one task: the
  // lists come out in point order whatever the number of blocks.
  const int64_t blocks = std::clamp<int64_t>(count / LIST_GRAIN, 1, at::get_num_threads());
  auto block_begin = [&](int64_t block) { return count / blocks * block + std::min(block, count % blocks); };
  // Calls visit(n, layer) for the points of a block in order, with the layer
  // of their lower corners among the B * Nz (index[2][0] of their cells, from
  // z alone).
  auto for_each_in_block = [&](int64_t block, auto visit) {
    const int64_t last = block_begin(block + 1);
    for (int64_t n = block_begin(block); n < last;) {
      const int64_t b = n / Np, grid_end = std::min(last, (b + 1) * Np);
      for (; n < grid_end; ++n) {
        if (n + LIST_PREFETCH_POINTS < grid_end) prefetch(points + (n + LIST_PREFETCH_POINTS) * K);
        int32_t lo, hi;
        scalar_t f;
        split_axis(points[n * K + 2], ZEROS, NEAREST, lo, hi, f);
        visit(n, b * Nz + clamp_index(lo, Nz));
      }
    }
  };
  std::vector<int64_t> cursor(blocks * layers, 0);  // each block's count in each layer, then its next entry
  at::parallel_for(0, blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t block = begin; block < end; ++block) {
      int64_t* counts = cursor.data() + block * layers;
      for_each_in_block(block, [&](int64_t, int64_t layer) { ++counts[layer]; });
    }
  });
  LayerLists lists{std::vector<int64_t>(layers + 1), nullptr};
  int64_t total = 0;
  for (int64_t layer = 0; layer < layers; ++layer) {
    lists.start[layer] = total;
    for (int64_t block = 0; block < blocks; ++block) {
      const int64_t in_block = cursor[block * layers + layer];
      cursor[block * layers + layer] = total;
      total += in_block;
    }
  }
  lists.start[layers] = total;
  lists.entries.reset(new int64_t[total]);
  at::parallel_for(0, blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t block = begin; block < end; ++block) {
      int64_t* next = cursor.data() + block * layers;
      for_each_in_block(block, [&](int64_t n, int64_t layer) { lists.entries[next[layer]++] = n; });
    }
  });
  return lists;
}

template <typename scalar_t>
struct BackwardArrays {
  const scalar_t* grad_output;
  const scalar_t* vol;
  const scalar_t* points;
  const scalar_t* direction;  // null without a direction
  scalar_t* vol_grad;         // each null where not asked for
  scalar_t* points_grad;
  scalar_t* directional;
};

#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define HAS_VECTOR_SHUFFLE 1
#endif
#endif

// dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows, c < cols:
// in tiles of 16 bytes square in vector registers where the compiler offers
// shuffles, element by element elsewhere and at the edges.
template <typename scalar_t>
void transpose(const scalar_t* src, int64_t src_stride, scalar_t* dst, int64_t dst_stride, int64_t rows,
               int64_t cols) {
  int64_t r0 = 0;
#ifdef HAS_VECTOR_SHUFFLE
  constexpr int64_t TILE = 16 / sizeof(scalar_t);
  typedef scalar_t Vector __attribute__((vector_size(16)));
  for (; r0 + TILE <= rows; r0 += TILE) {
    int64_t c0 = 0;
    for (; c0 + TILE <= cols; c0 += TILE) {
      Vector in[TILE], out[TILE];
      for (int64_t k = 0; k < TILE; ++k) std::memcpy(&in[k], src + (r0 + k) * src_stride + c0, sizeof(Vector));
      if constexpr (TILE == 4) {
        const Vector t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
        const Vector t1 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
        const Vector t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
        const Vector t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
        out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
      } else {
        out[0] = __builtin_shufflevector(in[0], in[1], 0, 2);
        out[1] = __builtin_shufflevector(in[0], in[1], 1, 3);
      }
      for (int64_t k = 0; k < TILE; ++k) std::memcpy(dst + (c0 + k) * dst_stride + r0, &out[k], sizeof(Vector));
    }
    for (int64_t c = c0; c < cols; ++c) {
      for (int64_t r = r0; r < r0 + TILE; ++r) dst[c * dst_stride + r] = src[r * src_stride + c];
    }
  }
#endif
  for (int64_t r = r0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) dst[c * dst_stride + r] = src[r * src_stride + c];
  }
}

// Samples of a layer of `layer_size`, between the layer's C channel planes,
// `plane` apart, and `channels_last`, channel c of sample i at i * C + c.
template <typename scalar_t>
void write_layer(const scalar_t* channels_last, int64_t layer_size, int32_t C, scalar_t* layer, int64_t plane) {
  transpose(channels_last, C, layer, plane, layer_size, C);
}

template <typename scalar_t>
void read_layer(const scalar_t* layer, int64_t plane, int64_t layer_size, int32_t C, scalar_t* channels_last) {
  transpose(layer, plane, channels_last, C, C, layer_size);
}

// The grid's layers z and z + 1 that a point with lower corners in layer z
// reads, channels last, in two slots: layer l of the B * Nz in slot l % 2.
// Channel planes lie a power of two apart in common grids, where their
// samples at one (x, y) compete for the same cache sets; each sample's
// channels side by side do not.
template <typename scalar_t>
class LayerWindow {
 public:
  LayerWindow(int64_t layer_size, int32_t C) : slots_(2 * layer_size * C), layer_size_(layer_size), C_(C) {}

  // Holds layers l and l + 1 of the grids `vol` (within l's grid).
  void hold(const scalar_t* vol, const BatchSizes& sizes, int64_t l) {
    const int64_t plane = sizes.Nz * layer_size_;
    for (int64_t held = l; held < std::min(l + 2, (l / sizes.Nz + 1) * sizes.Nz); ++held) {
      if (layers_[held % 2] == held) continue;
      const int64_t b = held / sizes.Nz, z = held % sizes.Nz;
      read_layer(vol + b * C_ * plane + z * layer_size_, plane, layer_size_, C_, slot(held % 2));
      layers_[held % 2] = held;
    }
  }

  // The offsets of a point's corners from data(), for channel 0; channel c
  // lies c further. first_layer: the point's grid's layer 0 among the B * Nz.
  CornerOffsets corners(const PointCell<scalar_t>& cell, int64_t first_layer, int32_t Nx) const {
    CornerOffsets corners;
    for (int corner = 0; corner < 8; ++corner) {
      const int64_t slot = (first_layer + cell.index[2][corner >> 2]) % 2;
      const int64_t sample = static_cast<int64_t>(cell.index[1][(corner >> 1) & 1]) * Nx + cell.index[0][corner & 1];
      corners.offset[corner] = (slot * layer_size_ + sample) * C_;
    }
    return corners;
  }

  const scalar_t* data() const { return slots_.data(); }

 private:
  scalar_t* slot(int64_t index) { return slots_.data() + index * layer_size_ * C_; }

  std::vector<scalar_t> slots_;
  int64_t layer_size_;
  int32_t C_;
  int64_t layers_[2] = {-1, -1};
};

// A few channels side by side, for blend_derivatives: each lane is added,
// subtracted and scaled on its own, with the operations of scalar_t, so each
// lane's results are those of the scalar code, bit for bit. GCC and Clang
// hold them in vector registers.
template <typename scalar_t>
struct Lanes {
  static constexpr int32_t COUNT = 16 / sizeof(scalar_t);  // one SSE register
#if defined(__GNUC__)
  typedef scalar_t Vector __attribute__((vector_size(COUNT * sizeof(scalar_t))));
  Vector lane;

  Lanes() = default;
  explicit Lanes(scalar_t v) : lane(Vector{} + v) {}
  friend Lanes operator+(Lanes a, const Lanes& b) { return from(a.lane + b.lane); }
  friend Lanes operator-(Lanes a, const Lanes& b) { return from(a.lane - b.lane); }
  friend Lanes operator*(Lanes a, scalar_t w) { return from(a.lane * w); }

 private:
  static Lanes from(Vector v) {
    Lanes result;
    result.lane = v;
    return result;
  }
#else
  scalar_t lane[COUNT];

  Lanes() = default;
  explicit Lanes(scalar_t v) {
    for (int32_t i = 0; i < COUNT; ++i) lane[i] = v;
  }
  friend Lanes operator+(Lanes a, const Lanes& b) {
    for (int32_t i = 0; i < COUNT; ++i) a.lane[i] += b.lane[i];
    return a;
  }
  friend Lanes operator-(Lanes a, const Lanes& b) {
    for (int32_t i = 0; i < COUNT; ++i) a.lane[i] -= b.lane[i];
    return a;
  }
  friend Lanes operator*(Lanes a, scalar_t w) {
    for (int32_t i = 0; i < COUNT; ++i) a.lane[i] *= w;
    return a;
  }
#endif
};

// Adds grad_output times weight to the BLOCKS * Lanes::COUNT channels of a
// sample, channels last.
template <int32_t BLOCKS, typename scalar_t>
inline void add_blocks(scalar_t* sample, const scalar_t* grad_output, scalar_t weight) {
  using Block = Lanes<scalar_t>;
  for (int32_t c = 0; c < BLOCKS * Block::COUNT; c += Block::COUNT) {
    Block sum, g;
    std::memcpy(&sum.lane, sample + c, sizeof(sum.lane));
    std::memcpy(&g.lane, grad_output + c, sizeof(g.lane));
    sum = sum + g * weight;
    std::memcpy(sample + c, &sum.lane, sizeof(sum.lane));
  }
}

// Adds grad_output times weight to a sample's C channels, channels last. The
// common counts, 2, 4 and 8 registers, run unrolled.
template <typename scalar_t>
inline void add_to_sample(scalar_t* sample, const scalar_t* grad_output, scalar_t weight, int32_t C) {
  constexpr int32_t LANES = Lanes<scalar_t>::COUNT;
  switch (C) {
    case 2 * LANES:
      return add_blocks<2>(sample, grad_output, weight);
    case 4 * LANES:
      return add_blocks<4>(sample, grad_output, weight);
    case 8 * LANES:
      return add_blocks<8>(sample, grad_output, weight);
  }
  const int32_t whole = C / LANES * LANES;
  for (int32_t c = 0; c < whole; c += LANES) add_blocks<1>(sample + c, grad_output + c, weight);
  for (int32_t c = whole; c < C; ++c) sample[c] += grad_output[c] * weight;
}

// What point n gives the layer above its lower corners' (its corners 4 to
// 7), kept from its turn in its own layer for its turn in the next.
template <typename scalar_t>
struct UpperCorners {
  int64_t n;
  scalar_t weight[4];
  int32_t x[2], y[2];

  int64_t sample(int corner, int32_t Nx) const { return static_cast<int64_t>(y[corner >> 1]) * Nx + x[corner & 1]; }
};

// point_grads, reading the corners channels last, channel c of a corner at
// samples + its offset + c: the derivatives of Lanes::COUNT channels at a
// time are computed side by side, then added to the gradient in channel
// order, the sums point_grads makes.
template <typename scalar_t>
inline void point_grads_channels_last(const PointCell<scalar_t>& cell, const CornerOffsets& corners,
                                      const scalar_t* samples, int32_t C, const scalar_t* grad_output,
                                      const scalar_t* u, scalar_t* directional, scalar_t grad[3]) {
  using Block = Lanes<scalar_t>;
  for (int a = 0; a < 3; ++a) grad[a] = 0;
  int32_t c0 = 0;
  for (; c0 + Block::COUNT <= C; c0 += Block::COUNT) {
    Block s[8], first[3], mixed[3];
    for (int corner = 0; corner < 8; ++corner) {
      if ((cell.outside >> corner) & 1) {
        s[corner] = Block(scalar_t(0));
      } else {
        std::memcpy(&s[corner].lane, samples + corners.offset[corner] + c0, sizeof(s[corner].lane));
      }
    }
    blend_derivatives(cell, s, first, mixed);
    for (int32_t i = 0; i < Block::COUNT; ++i) {
      const scalar_t f[3] = {first[0].lane[i], first[1].lane[i], first[2].lane[i]};
      const scalar_t m[3] = {mixed[0].lane[i], mixed[1].lane[i], mixed[2].lane[i]};
      add_channel_grads(f, m, grad_output[c0 + i], u, directional ? directional + c0 + i : nullptr, grad);
    }
  }
  for (int32_t c = c0; c < C; ++c) {
    scalar_t s[8], first[3], mixed[3];
    read_corners(cell, corners, samples + c, s);
    blend_derivatives(cell, s, first, mixed);
    add_channel_grads(first, mixed, grad_output[c], u, directional ? directional + c : nullptr, grad);
  }
}

// Requests point n's row of grad_output, all that its turn in the layer
// above reads.
template <typename scalar_t>
inline void prefetch_grad_row(const BackwardArrays<scalar_t>& a, int64_t n, int32_t C) {
  const scalar_t* grad_row = a.grad_output + n * C;
  prefetch(grad_row);
  prefetch(grad_row + C - 1);
}

// Requests the rows that point n's turn in its own layer reads and writes.
template <typename scalar_t>
inline void prefetch_rows(const BackwardArrays<scalar_t>& a, int64_t n, int32_t C, int64_t K) {
  prefetch(a.points + n * K);
  if (a.direction) prefetch(a.direction + n * K);
  prefetch_grad_row(a, n, C);
  if (a.points_grad) prefetch(a.points_grad + n * K);
  if (a.directional) prefetch(a.directional + n * C);
}

// Layers per task of the layer pass: a layer's work is its points, each
// listed in one layer and added to it and the next, and its samples.
int64_t layers_per_task(const BatchSizes& sizes, bool vol_grad) {
  const int64_t layer_size = static_cast<int64_t>(sizes.Ny) * sizes.Nx, layers = sizes.B * sizes.Nz;
  const int64_t layer_work = (2 * sizes.B * sizes.Np / layers + (vol_grad ? layer_size : 0)) * sizes.C;
  return std::max<int64_t>(1, LAYER_WORK_GRAIN / std::max<int64_t>(layer_work, 1));
}

// The layer pass for one combination of the options, which it takes as
// constants: each combination's per-point code is compiled without the
// branches of the others.
template <typename scalar_t, bool ZEROS, bool NEAREST, bool DIRECTED>
void backward_by_layer(const BackwardArrays<scalar_t>& a, const BatchSizes& sizes) {
  constexpr int64_t padding = ZEROS ? PADDING_ZEROS : PADDING_BORDER;
  const auto [Nx, Ny, Nz, C, B, Np, K] = sizes;
  const int64_t layer_size = static_cast<int64_t>(Ny) * Nx, plane = Nz * layer_size, layers = B * Nz;
  const LayerLists lists = list_points_by_layer<scalar_t, ZEROS, NEAREST>(a.points, sizes);
  const bool point_rows = a.points_grad != nullptr || a.directional != nullptr;
  at::parallel_for(0, layers, layers_per_task(sizes, a.vol_grad != nullptr), [&](int64_t begin, int64_t end) {
    std::vector<scalar_t> scratch(a.vol_grad && C > 1 ? layer_size * C : 0);
    LayerWindow<scalar_t> window(point_rows ? layer_size : 0, C);
    // The upper corners that the points of the layer below kept for this
    // layer, and those that this layer's points keep for the next.
    std::vector<UpperCorners<scalar_t>> below, kept;
    // Point n's turn in its layer z: its lower corners (and its upper ones
    // where they lie in z too) added to sums, unless null; its upper corners
    // kept in `kept` where they lie above; its rows of points_grad and
    // directional where `rows`.
    auto own_turn = [&](int64_t n, int64_t b, int32_t z, scalar_t* sums, bool rows) {
      const PointCell<scalar_t> cell = locate_point(a.points + n * K, Nx, Ny, Nz, padding, NEAREST);
      const scalar_t* u = DIRECTED ? a.direction + n * K : nullptr;
      const scalar_t* grad_row = a.grad_output + n * C;
      if (a.vol_grad && !cell.nan) {
        scalar_t weights[8];
        corner_weights(cell, u, weights);
        const bool upper_here = cell.index[2][1] == z;
        if (sums) {
          for (int corner = 0; corner < (upper_here ? 8 : 4); ++corner) {
            const int64_t sample =
                static_cast<int64_t>(cell.index[1][(corner >> 1) & 1]) * Nx + cell.index[0][corner & 1];
            add_to_sample(sums + sample * C, grad_row, weights[corner], C);
          }
        }
        if (!upper_here) {
          kept.push_back({n,
                          {weights[4], weights[5], weights[6], weights[7]},
                          {cell.index[0][0], cell.index[0][1]},
                          {cell.index[1][0], cell.index[1][1]}});
        }
      }
      if (rows) {
        scalar_t grad[3];
        point_grads_channels_last(cell, window.corners(cell, b * Nz, Nx), window.data(), C, grad_row, u,
                                  a.directional ? a.directional + n * C : nullptr, grad);
        if (a.points_grad) {
          for (int axis = 0; axis < 3; ++axis) a.points_grad[n * K + axis] = grad[axis];
        }
      }
    };
    // The first layer's task keeps the upper corners of the layer below itself.
    if (a.vol_grad && begin % Nz != 0) {
      for (int64_t e = lists.start[begin - 1]; e < lists.start[begin]; ++e) {
        own_turn(lists.entries[e], (begin - 1) / Nz, static_cast<int32_t>((begin - 1) % Nz), nullptr, false);
      }
    }
    for (int64_t l = begin; l < end; ++l) {
      const int64_t b = l / Nz;
      const int32_t z = static_cast<int32_t>(l % Nz);
      std::swap(below, kept);
      kept.clear();
      scalar_t* layer = a.vol_grad ? a.vol_grad + b * C * plane + z * layer_size : nullptr;
      // One channel is summed in place.
      scalar_t* sums = C == 1 ? layer : scratch.data();
      if (layer) {
        for (int32_t c = 0; c < C; ++c) fault_in(layer + c * plane, layer + (c * plane + layer_size));
        std::fill_n(sums, layer_size * C, scalar_t(0));
      }
      if (point_rows) window.hold(a.vol, sizes, l);
      // The layer's own points and the points below it, merged in point order.
      const int64_t* own = lists.entries.get() + lists.start[l];
      const int64_t own_count = lists.start[l + 1] - lists.start[l], below_count = below.size();
      int64_t i = 0, j = 0;
      while (i < own_count || j < below_count) {
        if (j == below_count || (i < own_count && own[i] < below[j].n)) {
          if (i + PREFETCH_DISTANCE < own_count) prefetch_rows(a, own[i + PREFETCH_DISTANCE], C, K);
          own_turn(own[i++], b, z, sums, point_rows);
        } else {
          if (j + PREFETCH_DISTANCE < below_count) prefetch_grad_row(a, below[j + PREFETCH_DISTANCE].n, C);
          const UpperCorners<scalar_t>& upper = below[j++];
          for (int corner = 0; corner < 4; ++corner) {
            add_to_sample(sums + upper.sample(corner, Nx) * C, a.grad_output + upper.n * C, upper.weight[corner], C);
          }
        }
      }
      if (layer && C > 1) write_layer(sums, layer_size, C, layer, plane);
    }
  });
}

// The pass for one channel on a grid that stays in a core's cache, on one
// thread: each point in turn adds its corners' contributions to vol_grad
// (the sums of the layer pass, point by point in point order and corner by
// corner) and writes its rows of points_grad and directional. Listing the
// points by layer and merging the streams would cost it more than it saves.
// Several channels are not summed so: their planes, often a power of two
// apart, compete for the same cache sets.
template <typename scalar_t, bool ZEROS, bool NEAREST, bool DIRECTED>
void backward_by_point(const BackwardArrays<scalar_t>& a, const BatchSizes& sizes) {
  constexpr int64_t padding = ZEROS ? PADDING_ZEROS : PADDING_BORDER;
  const auto [Nx, Ny, Nz, C, B, Np, K] = sizes;
  const int64_t plane = static_cast<int64_t>(Nz) * Ny * Nx;
  if (a.vol_grad) {
    fault_in(a.vol_grad, a.vol_grad + B * plane);
    std::fill_n(a.vol_grad, B * plane, scalar_t(0));
  }
  for (int64_t n = 0; n < B * Np; ++n) {
    const int64_t grid = n / Np * plane;
    const PointCell<scalar_t> cell = locate_point(a.points + n * K, Nx, Ny, Nz, padding, NEAREST);
    const CornerOffsets corners = corner_offsets(cell, Nx, Ny);
    const scalar_t* u = DIRECTED ? a.direction + n * K : nullptr;
    // Read once, not again after each store into vol_grad, which might alias it.
    const scalar_t g = a.grad_output[n];
    if (a.vol_grad && !cell.nan) {
      scalar_t weights[8];
      corner_weights(cell, u, weights);
      for (int corner = 0; corner < 8; ++corner) a.vol_grad[grid + corners.offset[corner]] += g * weights[corner];
    }
    if (a.points_grad || a.directional) {
      scalar_t grad[3];
      point_grads(cell, corners, a.vol + grid, plane, 1, &g, u, a.directional ? a.directional + n : nullptr, grad);
      if (a.points_grad) {
        for (int axis = 0; axis < 3; ++axis) a.points_grad[n * K + axis] = grad[axis];
      }
    }
  }
}

// The tasks that the layer pass would run on.
int64_t layer_pass_tasks(const BatchSizes& sizes, bool vol_grad) {
  if (at::in_parallel_region()) return 1;
  const int64_t layers = sizes.B * sizes.Nz, per_task = layers_per_task(sizes, vol_grad);
  return std::min<int64_t>(at::get_num_threads(), (layers + per_task - 1) / per_task);
}

// Calls body with std::true_type or std::false_type, as flag says.
template <typename Body>
void with_constant(bool flag, const Body& body) {
  if (flag) {
    body(std::true_type{});
  } else {
    body(std::false_type{});
  }
}

template <typename scalar_t>
void backward(const BackwardArrays<scalar_t>& a, const BatchSizes& sizes, int64_t padding, bool nearest) {
  with_constant(padding == PADDING_ZEROS, [&](auto zeros) {
    with_constant(nearest, [&](auto near) {
      with_constant(a.direction != nullptr, [&](auto directed) {
        constexpr bool ZEROS = decltype(zeros)::value, NEAREST = decltype(near)::value;
        constexpr bool DIRECTED = decltype(directed)::value;
        // The pass by point sums in vol_grad itself, all of whose grids must stay in cache.
        const int64_t grid_samples = sizes.B * sizes.Nz * sizes.Ny * sizes.Nx;
        if (sizes.C == 1 && grid_samples <= CACHED_GRID_SAMPLES &&
            layer_pass_tasks(sizes, a.vol_grad != nullptr) < LAYER_PASS_MIN_TASKS) {
          backward_by_point<scalar_t, ZEROS, NEAREST, DIRECTED>(a, sizes);
        } else {
          backward_by_layer<scalar_t, ZEROS, NEAREST, DIRECTED>(a, sizes);
        }
      });
    });
  });
}

}  // namespace

GridInterpGrads grid_interp_backward_cpu(const at::Tensor& grad_output, const at::Tensor& vol,
                                         const at::Tensor& points, const std::optional<at::Tensor>& direction,
                                         int64_t padding, bool nearest, bool vol_grad, bool points_grad,
                                         bool directional) {
  check_cpu(vol, "vol");
  const BatchSizes sizes = check_grid_interp_backward_args(grad_output, vol, points, direction, padding, directional);
  // A result not asked for is an empty tensor of its own: outputs of an
  // operator must not alias one another. The layer pass writes every sample
  // of vol_grad, every row of directional and the first three columns of
  // points_grad; its further columns stay zero.
  const bool runs = sizes.B > 0 && sizes.C > 0 && sizes.Np > 0;
  auto result = [&](bool wanted, const at::Tensor& like, bool written) {
    if (!wanted) return vol.new_empty({0});
    return runs && written ? at::empty_like(like) : at::zeros_like(like);
  };
  at::Tensor vol_grad_out = result(vol_grad, vol, true);
  at::Tensor points_grad_out = result(points_grad, points, sizes.K == 3);
  at::Tensor directional_out = result(directional, grad_output, true);
  if (!runs || !(vol_grad || points_grad || directional)) return {vol_grad_out, points_grad_out, directional_out};
  AT_DISPATCH_FLOATING_TYPES(vol.scalar_type(), "grid_interp_backward_cpu", [&] {
    const BackwardArrays<scalar_t> arrays{grad_output.data_ptr<scalar_t>(),
                                          vol.data_ptr<scalar_t>(),
                                          points.data_ptr<scalar_t>(),
                                          direction ? direction->data_ptr<scalar_t>() : nullptr,
                                          vol_grad ? vol_grad_out.data_ptr<scalar_t>() : nullptr,
                                          points_grad ? points_grad_out.data_ptr<scalar_t>() : nullptr,
                                          directional ? directional_out.data_ptr<scalar_t>() : nullptr};
    backward(arrays, sizes, padding, nearest);
  });
  return {vol_grad_out, points_grad_out, directional_out};
}
