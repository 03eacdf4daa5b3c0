// Marching cubes on the CPU: every sample row is classified into a bit plane,
// then the rows of each z-slab are counted, then written (bit_planes.h) with
// their normals when asked for, by torch's intra-op threads, with int64 or
// int32 faces. Every row's
// output has a place fixed by the scan of the counts, so the result does not
// depend on the threads.
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <cstdint>

#include "../../cpu_features.h"
#include "../checks.h"
#include "../vertex_normals/vertex_normals.h"
#include "bit_planes.h"
#include "marching_cubes.h"
#include "mesh_layout.h"
#include "row_walk.h"

namespace {

using namespace mesh_rows;
using mesh_planes::NormalOutput;
using mesh_planes::PlaneVolume;
using mesh_planes::Word;

constexpr CaseTable CASES = make_case_table();
// Samples below which a slab is not worth its own thread.
constexpr int64_t SAMPLES_PER_TASK = 1 << 16;
// Progress reports per pass, when a callback asks for them.
constexpr int64_t PROGRESS_STEPS = 32;
// Samples of the rows whose output pages are faulted in at once.
constexpr int64_t SAMPLES_PER_FAULT_IN = 1 << 14;

// Runs slab(k0, k1) over the z-slices in parallel, reporting progress after
// each group of slices on the calling thread.
template <typename Slab>
void for_each_slab(int64_t nz, int64_t slice_samples, int64_t pass, const std::optional<Progress>& progress,
                   const Slab& slab) {
  const int64_t grain = std::max<int64_t>(1, SAMPLES_PER_TASK / std::max<int64_t>(1, slice_samples));
  const int64_t step = progress ? std::max<int64_t>(1, (nz + PROGRESS_STEPS - 1) / PROGRESS_STEPS) : nz;
  for (int64_t k0 = 0; k0 < nz; k0 += step) {
    const int64_t k1 = std::min(nz, k0 + step);
    at::parallel_for(k0, k1, grain, slab);
    if (progress) (*progress)(pass * nz + k1, 2 * nz);
  }
}

// The row walks over rows [r0, r1), compiled once for any processor and, on
// x86-64, once more with popcnt and the BMI1/BMI2 bit instructions (shifts
// by a variable in one instruction, count trailing zeros, clear the lowest
// set bit), which the walks spend most of their time in; the processor picks
// at run time, so one build runs on any x86-64. index_t is the faces' dtype.
template <typename scalar_t, typename index_t>
struct RowWalks {
  void (*count)(const PlaneVolume<scalar_t>&, int64_t, int64_t, int64_t*);
  void (*write)(const PlaneVolume<scalar_t>&, int64_t, int64_t, const int64_t*, const int64_t*, scalar_t*,
                const MeshOutput<index_t>&, const NormalOutput<scalar_t>&);
};

template <typename scalar_t>
[[gnu::flatten]] void count_rows(const PlaneVolume<scalar_t>& volume, int64_t r0, int64_t r1, int64_t* counts) {
  mesh_planes::count_plane_rows(volume, r0, r1, counts);
}

template <typename scalar_t, typename index_t>
[[gnu::flatten]] void write_rows(const PlaneVolume<scalar_t>& volume, int64_t r0, int64_t r1, const int64_t* counts,
                                 const int64_t* sums, scalar_t* vertices, const MeshOutput<index_t>& out,
                                 const NormalOutput<scalar_t>& normals) {
  mesh_planes::write_plane_rows(volume, r0, r1, counts, sums, vertices, out, normals);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <typename scalar_t>
[[gnu::flatten, gnu::target("popcnt,bmi,bmi2")]] void count_rows_bmi2(const PlaneVolume<scalar_t>& volume,
                                                                      int64_t r0, int64_t r1, int64_t* counts) {
  count_rows(volume, r0, r1, counts);
}

template <typename scalar_t, typename index_t>
[[gnu::flatten, gnu::target("popcnt,bmi,bmi2")]] void write_rows_bmi2(const PlaneVolume<scalar_t>& volume,
                                                                      int64_t r0, int64_t r1, const int64_t* counts,
                                                                      const int64_t* sums, scalar_t* vertices,
                                                                      const MeshOutput<index_t>& out,
                                                                      const NormalOutput<scalar_t>& normals) {
  write_rows(volume, r0, r1, counts, sums, vertices, out, normals);
}
#endif

template <typename scalar_t, typename index_t>
RowWalks<scalar_t, index_t> row_walks() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has_bit_instructions = __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
                                           __builtin_cpu_supports("bmi2");
  if (has_bit_instructions) return {count_rows_bmi2<scalar_t>, write_rows_bmi2<scalar_t, index_t>};
#endif
  return {count_rows<scalar_t>, write_rows<scalar_t, index_t>};
}

// The rows' vertices and triangles written into the allocated mesh, with
// faces of index_t.
template <typename scalar_t, typename index_t>
void write_mesh_rows(const PlaneVolume<scalar_t>& planar, const at::Tensor& volume, const MeshRequest& request,
                     const int64_t* count_data, const MeshLayout& layout, std::vector<at::Tensor>& mesh,
                     const std::optional<Progress>& progress) {
  const VolumeShape shape = planar.shape;
  const RowWalks<scalar_t, index_t> walks = row_walks<scalar_t, index_t>();
  const MeshOutput<index_t> out{mesh[1].data_ptr<index_t>(),
                                request.edge_keys ? mesh[2].data_ptr<int64_t>() : nullptr, request.flip};
  scalar_t* vertices = mesh[0].data_ptr<scalar_t>();
  NormalOutput<scalar_t> normals{};
  if (request.normal_spacing) {
    normals = {mesh[3].data_ptr<scalar_t>(), normal_frame<scalar_t>(volume, *request.normal_spacing, request.flip)};
  }
  const int64_t* sums = layout.sums.data_ptr<int64_t>();
  // The vertices and triangles of the rows before row r.
  const int64_t rows = shape.rows();
  const auto vertices_before = [&](int64_t r) {
    return r < rows ? first_vertex(count_data, sums, rows, r) : layout.vertices;
  };
  const auto triangles_before = [&](int64_t r) {
    return r < rows ? sums[TRIANGLES * rows + r] - count_data[TRIANGLES * rows + r] : layout.triangles;
  };
  const int64_t group = std::max<int64_t>(1, SAMPLES_PER_FAULT_IN / shape.nx);
  for_each_slab(shape.nz, shape.ny * shape.nx, 1, progress, [&](int64_t k0, int64_t k1) {
    for (int64_t r0 = k0 * shape.ny; r0 < k1 * shape.ny; r0 += group) {
      const int64_t r1 = std::min(k1 * shape.ny, r0 + group);
      const int64_t v0 = vertices_before(r0), v1 = vertices_before(r1);
      fault_in(vertices + 3 * v0, vertices + 3 * v1);
      fault_in(out.faces + 3 * triangles_before(r0), out.faces + 3 * triangles_before(r1));
      if (out.edge_keys) fault_in(out.edge_keys + v0, out.edge_keys + v1);
      if (normals.normals) fault_in(normals.normals + 3 * v0, normals.normals + 3 * v1);
      walks.write(planar, r0, r1, count_data, sums, vertices, out, normals);
    }
  });
}

template <typename scalar_t>
std::vector<at::Tensor> extract(const at::Tensor& volume, const MeshRequest& request,
                                const std::optional<Progress>& progress) {
  const VolumeShape shape{volume.size(0), volume.size(1), volume.size(2)};
  const scalar_t level = static_cast<scalar_t>(request.level);
  const uint8_t* cell_mask = request.cell_mask ? request.cell_mask->data_ptr<uint8_t>() : nullptr;
  const scalar_t* samples = volume.data_ptr<scalar_t>();
  const int64_t slice = shape.ny * shape.nx;
  const int64_t words = mesh_planes::words_per_row(shape.nx);

  // One bit per sample: a 512^3 volume has 16 MiB of planes.
  at::Tensor planes = at::empty({shape.rows() * words}, volume.options().dtype(at::kLong));
  Word* plane_data = reinterpret_cast<Word*>(planes.data_ptr<int64_t>());
  at::parallel_for(0, shape.rows(), std::max<int64_t>(1, SAMPLES_PER_TASK / shape.nx), [&](int64_t r0, int64_t r1) {
    mesh_planes::classify_rows(samples, shape.nx, shape.rows(), r0, r1, level, plane_data, words);
  });
  const PlaneVolume<scalar_t> planar{samples, plane_data, shape, words, level, CASES.entries, cell_mask, request.block};

  at::Tensor counts = at::empty({COUNT_FIELDS, shape.rows()}, volume.options().dtype(at::kLong));
  int64_t* count_data = counts.data_ptr<int64_t>();
  const auto count = row_walks<scalar_t, int64_t>().count;
  for_each_slab(shape.nz, slice, 0, progress, [&](int64_t k0, int64_t k1) {
    count(planar, k0 * shape.ny, k1 * shape.ny, count_data);
  });

  const MeshLayout layout = scan_counts(counts);
  std::vector<at::Tensor> mesh = allocate_mesh(volume, layout.vertices, layout.triangles, request.edge_keys,
                                               request.normal_spacing.has_value(), request.index_dtype);
  if (request.index_dtype == at::kInt) {
    write_mesh_rows<scalar_t, int32_t>(planar, volume, request, count_data, layout, mesh, progress);
  } else {
    write_mesh_rows<scalar_t, int64_t>(planar, volume, request, count_data, layout, mesh, progress);
  }
  return mesh;
}

}  // namespace

std::vector<at::Tensor> marching_cubes_cpu(const at::Tensor& volume, const MeshRequest& request,
                                           const std::optional<Progress>& progress) {
  check_cpu(volume, "volume");
  if (!has_cells(volume, request.block)) {
    return allocate_mesh(volume, 0, 0, request.edge_keys, request.normal_spacing.has_value(), request.index_dtype);
  }
  return AT_DISPATCH_FLOATING_TYPES(volume.scalar_type(), "marching_cubes_cpu",
                                    [&] { return extract<scalar_t>(volume, request, progress); });
}
