// Marching cubes on a CUDA device: one thread per sample row finds where the
// row changes side, then counts the row's crossed edges and triangles; torch's
// device cumsum places every row's output, and one thread per row writes it.
// Normals follow from the keys, one thread per vertex (vertex_normals).
// Device memory besides the input and the outputs: 80 bytes per row of Nx
// samples (two fields of trims, four of counts and four of their sums, int64)
// and the 4.3 kB case table.
#include <ATen/Dispatch.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>

#include <c10/core/DeviceGuard.h>

#include "../../device.h"
#include "../checks.h"
#include "../vertex_normals/vertex_normals.h"
#include "marching_cubes.h"
#include "mesh_layout.h"
#include "row_walk.h"

namespace {

using namespace mesh_rows;

constexpr int THREADS_PER_BLOCK = 128;

template <typename scalar_t>
using VolumeView = at::PackedTensorAccessor64<scalar_t, 3, at::RestrictPtrTraits>;
using CountsView = at::PackedTensorAccessor64<int64_t, 2, at::RestrictPtrTraits>;
using CasesView = at::PackedTensorAccessor64<int8_t, 1, at::RestrictPtrTraits>;
// [Nz, Ny, Nx], or [0, 0, 0] when every cell gives triangles.
using CellMaskView = at::PackedTensorAccessor64<uint8_t, 3, at::RestrictPtrTraits>;

__device__ const uint8_t* cell_mask_data(const CellMaskView& cell_mask) {
  return cell_mask.size(0) > 0 ? cell_mask.data() : nullptr;
}

__device__ int64_t global_thread_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

template <typename scalar_t>
__global__ void trim_rows_kernel(const VolumeView<scalar_t> volume, scalar_t level, CountsView trims) {
  const VolumeShape shape{volume.size(0), volume.size(1), volume.size(2)};
  const int64_t row = global_thread_index();
  if (row >= shape.rows()) return;
  trim_row(volume.data(), shape, row, level, trims.data());
}

template <typename scalar_t>
__global__ void count_rows_kernel(const VolumeView<scalar_t> volume, scalar_t level, const CasesView cases,
                                  const CellMaskView cell_mask, const BlockPlacement block, const CountsView trims,
                                  CountsView counts) {
  const VolumeShape shape{volume.size(0), volume.size(1), volume.size(2)};
  const int64_t row = global_thread_index();
  if (row >= shape.rows()) return;
  count_row(volume.data(), shape, row, level, cases.data(), cell_mask_data(cell_mask), block, trims.data(),
            counts.data());
}

template <typename scalar_t, typename index_t>
__global__ void write_rows_kernel(const VolumeView<scalar_t> volume, scalar_t level, const CasesView cases,
                                  const CellMaskView cell_mask, const BlockPlacement block, const CountsView trims,
                                  const CountsView counts, const CountsView sums,
                                  at::PackedTensorAccessor64<scalar_t, 2, at::RestrictPtrTraits> vertices,
                                  at::PackedTensorAccessor64<index_t, 2, at::RestrictPtrTraits> faces,
                                  at::PackedTensorAccessor64<int64_t, 1, at::RestrictPtrTraits> keys, bool flip) {
  const VolumeShape shape{volume.size(0), volume.size(1), volume.size(2)};
  const int64_t row = global_thread_index();
  if (row >= shape.rows()) return;
  const MeshOutput<index_t> out{faces.data(), keys.size(0) > 0 ? keys.data() : nullptr, flip};
  write_row(volume.data(), shape, row, level, cases.data(), cell_mask_data(cell_mask), block, trims.data(),
            counts.data(), sums.data(), vertices.data(), out);
}

at::Tensor device_case_table(const at::Device& device) {
  static constexpr CaseTable CASES = make_case_table();
  const at::Tensor host = at::from_blob(const_cast<int8_t*>(CASES.entries), {CASE_TABLE_SIZE}, at::kChar);
  return host.to(device);
}

int64_t tensor_bytes(const at::Tensor& t) { return t.numel() * static_cast<int64_t>(t.element_size()); }

template <typename scalar_t, typename index_t>
void launch_write_rows(const at::Tensor& volume, scalar_t level, const at::Tensor& cases, const at::Tensor& cell_mask,
                       const BlockPlacement& block, const at::Tensor& trims, const at::Tensor& counts,
                       const at::Tensor& sums, std::vector<at::Tensor>& mesh, bool flip) {
  const int64_t rows = volume.size(0) * volume.size(1);
  const dim3 threads(THREADS_PER_BLOCK);
  const dim3 grid(static_cast<unsigned>((rows + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
  // One name for the launch macro, which the comma between template arguments would split.
  constexpr auto write_rows = write_rows_kernel<scalar_t, index_t>;
  KERNEL_LAUNCH(write_rows, grid, threads, 0, current_stream(volume.device().index()),
                volume.packed_accessor64<scalar_t, 3, at::RestrictPtrTraits>(), level,
                cases.packed_accessor64<int8_t, 1, at::RestrictPtrTraits>(),
                cell_mask.packed_accessor64<uint8_t, 3, at::RestrictPtrTraits>(), block,
                trims.packed_accessor64<int64_t, 2, at::RestrictPtrTraits>(),
                counts.packed_accessor64<int64_t, 2, at::RestrictPtrTraits>(),
                sums.packed_accessor64<int64_t, 2, at::RestrictPtrTraits>(),
                mesh[0].packed_accessor64<scalar_t, 2, at::RestrictPtrTraits>(),
                mesh[1].packed_accessor64<index_t, 2, at::RestrictPtrTraits>(),
                mesh[2].packed_accessor64<int64_t, 1, at::RestrictPtrTraits>(), flip);
  CHECK_KERNEL_LAUNCH();
}

template <typename scalar_t>
std::vector<at::Tensor> extract(const at::Tensor& volume, double level_value, bool flip, bool edge_keys,
                                const at::Tensor& cell_mask, const BlockPlacement& block,
                                at::ScalarType index_dtype, const std::optional<Progress>& progress,
                                int64_t* workspace_bytes) {
  const VolumeShape shape{volume.size(0), volume.size(1), volume.size(2)};
  const scalar_t level = static_cast<scalar_t>(level_value);
  const cudaStream_t stream = current_stream(volume.device().index());
  const dim3 threads(THREADS_PER_BLOCK);
  const dim3 grid(static_cast<unsigned>((shape.rows() + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
  const auto volume_view = volume.packed_accessor64<scalar_t, 3, at::RestrictPtrTraits>();

  const at::Tensor cases = device_case_table(volume.device());
  const auto cases_view = cases.packed_accessor64<int8_t, 1, at::RestrictPtrTraits>();
  const auto cell_mask_view = cell_mask.packed_accessor64<uint8_t, 3, at::RestrictPtrTraits>();
  at::Tensor trims = at::empty({TRIM_FIELDS, shape.rows()}, volume.options().dtype(at::kLong));
  const auto trims_view = trims.packed_accessor64<int64_t, 2, at::RestrictPtrTraits>();
  KERNEL_LAUNCH(trim_rows_kernel<scalar_t>, grid, threads, 0, stream, volume_view, level, trims_view);
  CHECK_KERNEL_LAUNCH();
  at::Tensor counts = at::empty({COUNT_FIELDS, shape.rows()}, volume.options().dtype(at::kLong));
  KERNEL_LAUNCH(count_rows_kernel<scalar_t>, grid, threads, 0, stream, volume_view, level, cases_view,
                cell_mask_view, block, trims_view, counts.packed_accessor64<int64_t, 2, at::RestrictPtrTraits>());
  CHECK_KERNEL_LAUNCH();

  const MeshLayout layout = scan_counts(counts);
  if (progress) (*progress)(shape.nz, 2 * shape.nz);
  if (workspace_bytes) {
    *workspace_bytes = tensor_bytes(cases) + tensor_bytes(trims) + tensor_bytes(counts) + tensor_bytes(layout.sums);
  }

  std::vector<at::Tensor> mesh =
      allocate_mesh(volume, layout.vertices, layout.triangles, edge_keys, false, index_dtype);
  if (layout.triangles > 0 && index_dtype == at::kInt) {
    launch_write_rows<scalar_t, int32_t>(volume, level, cases, cell_mask, block, trims, counts, layout.sums, mesh,
                                         flip);
  } else if (layout.triangles > 0) {
    launch_write_rows<scalar_t, int64_t>(volume, level, cases, cell_mask, block, trims, counts, layout.sums, mesh,
                                         flip);
  }
  if (progress) (*progress)(2 * shape.nz, 2 * shape.nz);
  return mesh;
}

}  // namespace

std::vector<at::Tensor> marching_cubes_cuda(const at::Tensor& volume, const MeshRequest& request,
                                            const std::optional<Progress>& progress, int64_t* workspace_bytes) {
  check_device_tensor(volume, "volume");
  if (workspace_bytes) *workspace_bytes = 0;
  const bool with_normals = request.normal_spacing.has_value();
  if (!has_cells(volume, request.block)) {
    return allocate_mesh(volume, 0, 0, request.edge_keys, with_normals, request.index_dtype);
  }
  const c10::OptionalDeviceGuard guard(volume.device());
  std::vector<at::Tensor> mesh = AT_DISPATCH_FLOATING_TYPES(volume.scalar_type(), "marching_cubes_cuda", [&] {
    const at::Tensor cells =
        request.cell_mask ? *request.cell_mask : at::empty({0, 0, 0}, volume.options().dtype(at::kByte));
    return extract<scalar_t>(volume, request.level, request.flip, request.edge_keys || with_normals, cells,
                             request.block, request.index_dtype, progress, workspace_bytes);
  });
  // A second pass over the keys, one thread per vertex: within the row
  // walk's thread per row, the normals would serialise a row's vertices.
  if (with_normals) {
    mesh[3] = vertex_normals_cuda(volume, mesh[2], request.level, *request.normal_spacing, request.flip);
    if (!request.edge_keys) mesh[2] = mesh[2].new_empty({0});
  }
  return mesh;
}
