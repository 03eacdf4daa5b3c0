// Marching cubes on a CUDA device, as a triangle soup built in three passes
// without atomics:
//   1. mcubes_cuda_kernel: one thread per cell writes the cell's triangles to
//      the cell's own 15 slots of cellTriangles and counts them in triCount;
//   2. prescan: the exclusive prefix sum of triCount gives each cell's first
//      output triangle (triOffset);
//   3. compaction: each cell copies its triangles to its rows of the output.
// The output order depends only on the cells (flattened z, y, x order), never
// on thread scheduling. Device memory: 45 floats of cellTriangles plus count
// and offset, 188 bytes per sample.
#include <ATen/ops/zeros.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cuda_entry_checks.h"
#include "device.h"
#include "mc_tables.h"
#include "pscan.h"

// Tolerance of the edge interpolation: a corner whose value is this close to
// the iso-level is the edge vertex itself, and so is the first corner of an
// edge whose two values are this close.
constexpr float SNAP_EPSILON = 1e-4f;

// Floats per sample in cellTriangles: 5 triangles of 3 corners of (x, y, z).
constexpr int64_t CELL_TRIANGLE_FLOATS = 5 * 3 * 3;

// Samples along y or z that the launch grid of 8-sample blocks can cover.
constexpr int64_t MAX_LAUNCH_EXTENT_YZ = 65535 * 8;

// The edge vertex between p1 and p2, interpolated from p1.
__device__ float3 vertexInterp(float isolevel, float3 p1, float3 p2, float valp1, float valp2) {
  if (fabsf(isolevel - valp1) < SNAP_EPSILON) return p1;
  if (fabsf(isolevel - valp2) < SNAP_EPSILON) return p2;
  if (fabsf(valp1 - valp2) < SNAP_EPSILON) return p1;
  const float mu = (isolevel - valp1) / (valp2 - valp1);
  float3 p;
  p.x = fmaf(p2.x - p1.x, mu, p1.x);
  p.y = fmaf(p2.y - p1.y, mu, p1.y);
  p.z = fmaf(p2.z - p1.z, mu, p1.z);
  return p;
}

__global__ void mcubes_cuda_kernel(
    const at::PackedTensorAccessor32<float, 3, at::RestrictPtrTraits> vol,
    at::PackedTensorAccessor32<float, 5, at::RestrictPtrTraits> cellTriangles,
    at::PackedTensorAccessor32<int, 3, at::RestrictPtrTraits> triCount,
    int3 volSize, float threshold,
    const at::PackedTensorAccessor32<int, 1, at::RestrictPtrTraits> edgeTable,
    const at::PackedTensorAccessor32<int, 2, at::RestrictPtrTraits> triTable) {
  const int ix = blockIdx.x * blockDim.x + threadIdx.x;
  const int iy = blockIdx.y * blockDim.y + threadIdx.y;
  const int iz = blockIdx.z * blockDim.z + threadIdx.z;
  // Samples on the last plane of an axis are no cell's lowest corner.
  if (ix >= volSize.x - 1 || iy >= volSize.y - 1 || iz >= volSize.z - 1) return;

  // Corners 0-3 go around the face dy = 0; corner k + 4 lies above corner k.
  const float val[8] = {
      vol[iz][iy][ix],         vol[iz][iy][ix + 1],         vol[iz + 1][iy][ix + 1],
      vol[iz + 1][iy][ix],     vol[iz][iy + 1][ix],         vol[iz][iy + 1][ix + 1],
      vol[iz + 1][iy + 1][ix + 1], vol[iz + 1][iy + 1][ix],
  };
  const float x0 = ix, y0 = iy, z0 = iz;
  const float x1 = ix + 1, y1 = iy + 1, z1 = iz + 1;
  const float3 P[8] = {
      {x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1},
      {x0, y1, z0}, {x1, y1, z0}, {x1, y1, z1}, {x0, y1, z1},
  };

  int cubeindex = 0;
  for (int k = 0; k < 8; ++k) {
    if (val[k] < threshold) cubeindex |= 1 << k;
  }
  const int edges = edgeTable[cubeindex];

  // First and second corner of each edge; interpolation runs from the first.
  const int edgeCorners[12][2] = {
      {0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7},
  };
  float3 vertlist[12];
  for (int e = 0; e < 12; ++e) {
    if (edges & (1 << e)) {
      const int a = edgeCorners[e][0], b = edgeCorners[e][1];
      vertlist[e] = vertexInterp(threshold, P[a], P[b], val[a], val[b]);
    }
  }

  for (int t = 0; t < 5; ++t) {
    if (triTable[cubeindex][3 * t] < 0) continue;
    for (int k = 0; k < 3; ++k) {
      const float3 v = vertlist[triTable[cubeindex][3 * t + k]];
      cellTriangles[iz][iy][ix][3 * t + k][0] = v.x;
      cellTriangles[iz][iy][ix][3 * t + k][1] = v.y;
      cellTriangles[iz][iy][ix][3 * t + k][2] = v.z;
    }
    triCount[iz][iy][ix] += 1;
  }
}

__global__ void compaction(
    const at::PackedTensorAccessor32<float, 5, at::RestrictPtrTraits> cellTriangles,
    const at::PackedTensorAccessor32<int, 3, at::RestrictPtrTraits> triCount,
    const at::PackedTensorAccessor32<int, 3, at::RestrictPtrTraits> triOffset,
    int3 volSize,
    at::PackedTensorAccessor32<float, 2, at::RestrictPtrTraits> vert_tensor,
    at::PackedTensorAccessor32<int, 2, at::RestrictPtrTraits> face_tensor) {
  const int ix = blockIdx.x * blockDim.x + threadIdx.x;
  const int iy = blockIdx.y * blockDim.y + threadIdx.y;
  const int iz = blockIdx.z * blockDim.z + threadIdx.z;
  if (ix >= volSize.x || iy >= volSize.y || iz >= volSize.z) return;

  const int n = triCount[iz][iy][ix];
  if (n < 1) return;
  const int o = triOffset[iz][iy][ix];
  for (int t = 0; t < n; ++t) {
    for (int k = 0; k < 3; ++k) {
      const int row = 3 * (o + t) + k;
      for (int c = 0; c < 3; ++c) vert_tensor[row][c] = cellTriangles[iz][iy][ix][3 * t + k][c];
      face_tensor[o + t][k] = row;
    }
  }
}

// Returns [vertices [3T, 3], faces [T, 3]] on vol's device, face i being
// (3i, 3i + 1, 3i + 2). A volume without surface gives T = 1: one degenerate
// triangle at the origin. Waits for all of its device work before returning.
std::vector<at::Tensor> mcubes_cuda(at::Tensor vol, float threshold) {
  check_mcubes_cuda_args(vol);

  const auto int_options = at::TensorOptions().dtype(at::kInt).device(vol.device());
  const auto float_options = at::TensorOptions().dtype(at::kFloat).device(vol.device());

  // A volume with an extent of 0 has no sample to launch over and no last
  // sample to read the total from; it has no surface either.
  if (vol.numel() == 0) {
    return {at::zeros({3, 3}, float_options), at::zeros({1, 3}, int_options)};
  }

  // One block per 8 samples along each axis, and the runtime launches at most
  // 65,535 blocks along y and z: a taller volume is refused before anything is
  // allocated or launched.
  TORCH_CHECK(vol.size(0) <= MAX_LAUNCH_EXTENT_YZ,
              "vol is too tall for the launch grid: at most ", MAX_LAUNCH_EXTENT_YZ,
              " samples (65535 blocks of 8) along z (dimension 0), got shape ", vol.sizes());
  TORCH_CHECK(vol.size(1) <= MAX_LAUNCH_EXTENT_YZ,
              "vol is too tall for the launch grid: at most ", MAX_LAUNCH_EXTENT_YZ,
              " samples (65535 blocks of 8) along y (dimension 1), got shape ", vol.sizes());
  // cellTriangles, the largest tensor of the pipeline, must fit a 32-bit
  // accessor; every other one is smaller.
  check_packed_accessor32_numel(vol.numel() * CELL_TRIANGLE_FLOATS);

  at::Tensor edgeTableCpu = at::zeros({256}, at::TensorOptions().dtype(at::kInt));
  auto edgeTableView = edgeTableCpu.accessor<int, 1>();
  for (int i = 0; i < 256; ++i) edgeTableView[i] = mc_tables::edgeTable[i];
  const at::Tensor edgeTable = edgeTableCpu.to(vol.device());

  at::Tensor triTableCpu = at::zeros({256, 16}, at::TensorOptions().dtype(at::kInt));
  auto triTableView = triTableCpu.accessor<int, 2>();
  for (int i = 0; i < 256; ++i) {
    for (int j = 0; j < 16; ++j) triTableView[i][j] = mc_tables::triTable[i][j];
  }
  const at::Tensor triTable = triTableCpu.to(vol.device());

  const int Nx = static_cast<int>(vol.size(2));
  const int Ny = static_cast<int>(vol.size(1));
  const int Nz = static_cast<int>(vol.size(0));

  // One thread per sample position, the last plane of each axis included.
  const dim3 block(8, 8, 8);
  const dim3 grid((Nx + 7) / 8, (Ny + 7) / 8, (Nz + 7) / 8);
  const int3 volSize = make_int3(Nx, Ny, Nz);

  const c10::DeviceIndex device = vol.device().index();
  const cudaStream_t stream = current_stream(device);

  at::Tensor cellTriangles = at::zeros({Nz, Ny, Nx, 15, 3}, float_options);
  at::Tensor triCount = at::zeros({Nz, Ny, Nx}, int_options);
  at::Tensor triOffset = at::zeros({Nz, Ny, Nx}, int_options);

  cudaSetDevice(device);
  KERNEL_LAUNCH(mcubes_cuda_kernel, grid, block, 0, stream,
                vol.packed_accessor32<float, 3, at::RestrictPtrTraits>(),
                cellTriangles.packed_accessor32<float, 5, at::RestrictPtrTraits>(),
                triCount.packed_accessor32<int, 3, at::RestrictPtrTraits>(), volSize, threshold,
                edgeTable.packed_accessor32<int, 1, at::RestrictPtrTraits>(),
                triTable.packed_accessor32<int, 2, at::RestrictPtrTraits>());
  cudaDeviceSynchronize();

  prescan(triCount.data_ptr<int>(), triOffset.data_ptr<int>(), Nx * Ny * Nz, device, stream);
  cudaDeviceSynchronize();

  // The last sample position is no cell, so its count is 0 and offset plus
  // count is the volume's total.
  const int lastCount = triCount[Nz - 1][Ny - 1][Nx - 1].cpu().item<int>();
  const int lastOffset = triOffset[Nz - 1][Ny - 1][Nx - 1].cpu().item<int>();
  const int numTriangles = std::max(1, lastOffset + lastCount);

  at::Tensor vert_tensor = at::zeros({3 * numTriangles, 3}, float_options);
  at::Tensor face_tensor = at::zeros({numTriangles, 3}, int_options);

  cudaSetDevice(device);
  KERNEL_LAUNCH(compaction, grid, block, 0, stream,
                cellTriangles.packed_accessor32<float, 5, at::RestrictPtrTraits>(),
                triCount.packed_accessor32<int, 3, at::RestrictPtrTraits>(),
                triOffset.packed_accessor32<int, 3, at::RestrictPtrTraits>(), volSize,
                vert_tensor.packed_accessor32<float, 2, at::RestrictPtrTraits>(),
                face_tensor.packed_accessor32<int, 2, at::RestrictPtrTraits>());
  cudaDeviceSynchronize();
  CUDA_FAILURE_TRAP();

  return {vert_tensor, face_tensor};
}
