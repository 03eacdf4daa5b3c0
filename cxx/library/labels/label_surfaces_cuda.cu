// The label mesher on a CUDA device: one thread per row of samples numbers
// its vertices and counts its faces, torch's device cumsum places every row's
// output, and one thread per row writes it; each smoothing pass is one more
// launch. The same row functions (label_rows.h) run on the CPU, so both give
// the same mesh bit for bit. Device memory besides the input and outputs:
// 1 byte per sample (its slots that hold a vertex), 48 bytes per row, the case table, and a second copy of the vertices
// when smoothing.
#include <ATen/ops/cumsum.h>
#include <ATen/ops/sub.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/from_blob.h>

#include <c10/core/DeviceGuard.h>

#include <utility>

#include "../../device.h"
#include "label_rows.h"
#include "label_surfaces.h"

namespace {

using namespace label_cells;

constexpr int THREADS_PER_BLOCK = 128;

template <typename Bits>
using LabelsView = at::PackedTensorAccessor64<Bits, 3, at::RestrictPtrTraits>;
using UsedView = at::PackedTensorAccessor64<uint8_t, 1, at::RestrictPtrTraits>;
using CountsView = at::PackedTensorAccessor64<int64_t, 2, at::RestrictPtrTraits>;
using CasesView = at::PackedTensorAccessor64<int8_t, 1, at::RestrictPtrTraits>;
using PositionsView = at::PackedTensorAccessor64<float, 2, at::RestrictPtrTraits>;
using FacesView = at::PackedTensorAccessor64<int64_t, 2, at::RestrictPtrTraits>;

// The fields of the per-row counts and of their places.
enum RowField : int64_t { VERTICES, FACES, ROW_FIELDS };

__device__ int64_t global_thread_index() { return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

template <typename Bits>
__device__ LabelVolume<Bits> label_volume(const LabelsView<Bits>& labels) {
  return {labels.data(), labels.size(2), labels.size(1), labels.size(0)};
}

template <typename Bits>
__global__ void count_rows_kernel(const LabelsView<Bits> labels, Method method, Bits background,
                                  const CasesView cases, UsedView used, CountsView counts) {
  const LabelVolume<Bits> v = label_volume(labels);
  const int64_t row = global_thread_index();
  if (row >= v.rows()) return;
  const SlotNumbers numbers{used.data(), nullptr, v.nx, v.ny};
  const RowCounts row_counts = count_row(v, method, background, cases.data(), row, numbers);
  counts[VERTICES][row] = row_counts.vertices;
  counts[FACES][row] = row_counts.faces;
}

template <typename Bits>
__global__ void write_rows_kernel(const LabelsView<Bits> labels, Method method, Bits background,
                                  const CasesView cases, UsedView used, const CountsView first,
                                  PositionsView vertices, FacesView faces,
                                  at::PackedTensorAccessor64<Bits, 2, at::RestrictPtrTraits> pairs) {
  const LabelVolume<Bits> v = label_volume(labels);
  const int64_t row = global_thread_index();
  if (row >= v.rows()) return;
  const SlotNumbers numbers{used.data(), first[VERTICES].data(), v.nx, v.ny};
  WriteTriangles<Bits> write{faces.data() + 3 * first[FACES][row], pairs.data() + 2 * first[FACES][row], background};
  write_row(v, method, background, cases.data(), row, numbers, vertices.data(), write);
}

template <typename Bits>
__global__ void smooth_rows_kernel(const LabelsView<Bits> labels, Bits background, UsedView used,
                                   const CountsView first, const PositionsView from, PositionsView to) {
  const LabelVolume<Bits> v = label_volume(labels);
  const int64_t row = global_thread_index();
  if (row >= v.rows()) return;
  const SlotNumbers numbers{used.data(), first[VERTICES].data(), v.nx, v.ny};
  smooth_row(v, background, row, numbers, from.data(), to.data());
}

at::Tensor device_case_table(const at::Device& device) {
  static constexpr mesh_rows::CaseTable CASES = mesh_rows::make_case_table();
  const at::Tensor host = at::from_blob(const_cast<int8_t*>(CASES.entries), {mesh_rows::CASE_TABLE_SIZE}, at::kChar);
  return host.to(device);
}

// The unsigned dtype of each label size, in which the kernels read the ids.
at::ScalarType bits_dtype(int64_t size) {
  switch (size) {
    case 1: return at::kByte;
    case 2: return at::kUInt16;
    case 4: return at::kUInt32;
    default: return at::kUInt64;
  }
}

template <typename Bits>
std::tuple<at::Tensor, at::Tensor, at::Tensor> mesh_labels(const at::Tensor& labels, Bits background, Method method,
                                                           int64_t smoothing) {
  const at::Tensor ids = labels.view(bits_dtype(sizeof(Bits)));
  const int64_t rows = labels.size(0) * labels.size(1);
  const auto index_options = labels.options().dtype(at::kLong);
  if (rows == 0 || labels.size(2) == 0) {
    return {at::empty({0, 3}, labels.options().dtype(at::kFloat)), at::empty({0, 3}, index_options),
            at::empty({0, 2}, labels.options())};
  }
  const cudaStream_t stream = current_stream(labels.device().index());
  const dim3 threads(THREADS_PER_BLOCK);
  const dim3 grid(static_cast<unsigned>((rows + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK));
  const auto labels_view = ids.packed_accessor64<Bits, 3, at::RestrictPtrTraits>();
  const at::Tensor cases = device_case_table(labels.device());
  const auto cases_view = cases.packed_accessor64<int8_t, 1, at::RestrictPtrTraits>();
  at::Tensor used = at::empty({labels.numel()}, labels.options().dtype(at::kByte));
  const auto used_view = used.packed_accessor64<uint8_t, 1, at::RestrictPtrTraits>();
  at::Tensor counts = at::empty({ROW_FIELDS, rows}, index_options);
  KERNEL_LAUNCH(count_rows_kernel<Bits>, grid, threads, 0, stream, labels_view, method, background, cases_view,
                used_view, counts.packed_accessor64<int64_t, 2, at::RestrictPtrTraits>());
  CHECK_KERNEL_LAUNCH();

  const at::Tensor sums = at::cumsum(counts, 1);
  const at::Tensor first = at::sub(sums, counts);
  const at::Tensor totals = sums.select(1, rows - 1).cpu();
  const int64_t vertex_count = totals[VERTICES].item<int64_t>(), face_count = totals[FACES].item<int64_t>();
  at::Tensor vertices = at::empty({vertex_count, 3}, labels.options().dtype(at::kFloat));
  at::Tensor faces = at::empty({face_count, 3}, index_options);
  at::Tensor pairs = at::empty({face_count, 2}, ids.options());
  const auto row_first_view = first.packed_accessor64<int64_t, 2, at::RestrictPtrTraits>();
  if (vertex_count > 0) {
    KERNEL_LAUNCH(write_rows_kernel<Bits>, grid, threads, 0, stream, labels_view, method, background, cases_view,
                  used_view, row_first_view, vertices.packed_accessor64<float, 2, at::RestrictPtrTraits>(),
                  faces.packed_accessor64<int64_t, 2, at::RestrictPtrTraits>(),
                  pairs.packed_accessor64<Bits, 2, at::RestrictPtrTraits>());
    CHECK_KERNEL_LAUNCH();
  }
  if (smoothing > 0 && vertex_count > 0) {
    at::Tensor other = at::empty_like(vertices);
    for (int64_t pass = 0; pass < smoothing; ++pass) {
      KERNEL_LAUNCH(smooth_rows_kernel<Bits>, grid, threads, 0, stream, labels_view, background, used_view,
                    row_first_view,
                    vertices.packed_accessor64<float, 2, at::RestrictPtrTraits>(),
                    other.packed_accessor64<float, 2, at::RestrictPtrTraits>());
      CHECK_KERNEL_LAUNCH();
      std::swap(vertices, other);
    }
  }
  return {vertices, faces, pairs.view(labels.scalar_type())};
}

}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor> label_surfaces_cuda(const at::Tensor& labels, int64_t background,
                                                                   int64_t method, int64_t smoothing) {
  check_device_tensor(labels, "labels");
  check_label_args(labels, method, smoothing);
  const c10::OptionalDeviceGuard guard(labels.device());
  const Method m = static_cast<Method>(method);
  switch (labels.element_size()) {
    case 1: return mesh_labels<uint8_t>(labels, static_cast<uint8_t>(background), m, smoothing);
    case 2: return mesh_labels<uint16_t>(labels, static_cast<uint16_t>(background), m, smoothing);
    case 4: return mesh_labels<uint32_t>(labels, static_cast<uint32_t>(background), m, smoothing);
    default: return mesh_labels<uint64_t>(labels, static_cast<uint64_t>(background), m, smoothing);
  }
}
