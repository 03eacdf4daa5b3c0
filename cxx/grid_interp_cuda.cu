// Trilinear interpolation of a feature grid [C, Nz, Ny, Nx] at points [Np, 3+]
// on a CUDA device: one thread per point, looping over the channels.
// Coordinates, neighbours and blend order are those of grid_interp_cpu; only
// the rounding of each blend differs (see blend below).
#include <ATen/ops/zeros.h>

#include <cstdint>

#include "cuda_entry_checks.h"
#include "device.h"
#include "grid_coords.h"
#include "grid_interp_shapes.h"

// a * (1 - t) + b * t: b * t in single precision, then one fused multiply-add
// in double precision, rounded once, then to single precision. The CPU form
// rounds the double product on its own, so a result can differ from it in the
// last bit of single precision.
__device__ inline float blend(float a, float b, float t, double one_minus_t) {
  return static_cast<float>(fma(one_minus_t, static_cast<double>(a), static_cast<double>(b * t)));
}

__global__ void grid_interp_cuda_kernel(
    const at::PackedTensorAccessor32<float, 4, at::RestrictPtrTraits> vol,
    const at::PackedTensorAccessor32<float, 2, at::RestrictPtrTraits> points,
    at::PackedTensorAccessor32<float, 2, at::RestrictPtrTraits> output,
    int C, int3 dims, size_t Np) {
  // Threads numbered across the whole grid, x fastest; the geometry leaves no
  // gap and no repeat.
  const int z = blockIdx.z * blockDim.z + threadIdx.z;
  const int y = (z * gridDim.y + blockIdx.y) * blockDim.y + threadIdx.y;
  const int idx = (y * gridDim.x + blockIdx.x) * blockDim.x + threadIdx.x;
  if (static_cast<size_t>(static_cast<int64_t>(idx)) >= Np) return;

  int32_t ix, iy, iz;
  float fx, fy, fz;
  split_coordinate(points[idx][0], ix, fx);
  split_coordinate(points[idx][1], iy, fy);
  split_coordinate(points[idx][2], iz, fz);
  if (C < 1) return;

  const int32_t x0 = clamp_index(ix, dims.x), x1 = clamp_index(ix + 1, dims.x);
  const int32_t y0 = clamp_index(iy, dims.y), y1 = clamp_index(iy + 1, dims.y);
  const int32_t z0 = clamp_index(iz, dims.z), z1 = clamp_index(iz + 1, dims.z);
  const double wx = 1.0 - static_cast<double>(fx);
  const double wy = 1.0 - static_cast<double>(fy);
  const double wz = 1.0 - static_cast<double>(fz);

  for (int c = 0; c < C; ++c) {
    const auto channel = vol[c];
    const float c00 = blend(channel[z0][y0][x0], channel[z0][y0][x1], fx, wx);
    const float c01 = blend(channel[z0][y1][x0], channel[z0][y1][x1], fx, wx);
    const float c10 = blend(channel[z1][y0][x0], channel[z1][y0][x1], fx, wx);
    const float c11 = blend(channel[z1][y1][x0], channel[z1][y1][x1], fx, wx);
    const float c0 = blend(c00, c01, fy, wy);
    const float c1 = blend(c10, c11, fy, wy);
    output[idx][c] = blend(c0, c1, fz, wz);
  }
}

// Returns [Np, C] on vol's device. Queues the kernel on the device's current
// stream and returns without waiting for it.
at::Tensor grid_interp_cuda(at::Tensor vol, at::Tensor points) {
  check_grid_interp_cuda_args(vol, points);

  const auto [Nx, Ny, Nz, C, Np] = grid_interp_sizes(vol, points);

  // Both views refuse their tensor (element type, 32-bit element count) before
  // the output is allocated, and so does the output's own count.
  const auto vol_view = vol.packed_accessor32<float, 4, at::RestrictPtrTraits>();
  const auto points_view = points.packed_accessor32<float, 2, at::RestrictPtrTraits>();
  check_packed_accessor32_numel(static_cast<int64_t>(Np) * C);
  at::Tensor output = at::zeros({Np, C}, at::TensorOptions().dtype(at::kFloat).device(vol.device()));
  auto output_view = output.packed_accessor32<float, 2, at::RestrictPtrTraits>();
  // No points gives an empty grid of blocks, which is no valid launch.
  if (Np == 0) return output;

  // A fixed 16 x 16 grid of 512-thread blocks; z grows by one per 131072 points.
  const dim3 block(8, 8, 8);
  const uint32_t Gz = ((static_cast<uint32_t>(Np) + 16383) / 16384 + 7) / 8;
  const dim3 grid(16, 16, Gz);

  const c10::DeviceIndex device = vol.device().index();
  cudaSetDevice(device);
  const cudaStream_t stream = current_stream(device);
  KERNEL_LAUNCH(grid_interp_cuda_kernel, grid, block, 0, stream, vol_view, points_view, output_view, C,
                make_int3(Nx, Ny, Nz), static_cast<size_t>(Np));
  CUDA_FAILURE_TRAP();
  return output;
}
