// Vertex normals on the CPU, the vertices split among torch's threads; each
// vertex's row is written by one thread, so the result does not depend on
// their number.
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>

#include "vertex_normals.h"

namespace {

constexpr int64_t VERTICES_GRAIN = 16384;

}  // namespace

at::Tensor vertex_normals_cpu(const at::Tensor& samples, const at::Tensor& keys, double level,
                              at::ArrayRef<double> spacing, bool outward_up) {
  check_cpu(samples, "samples");
  check_normal_args(samples, keys, spacing);
  at::Tensor normals = samples.new_empty({keys.size(0), 3});
  AT_DISPATCH_FLOATING_TYPES(samples.scalar_type(), "vertex_normals_cpu", [&] {
    const scalar_t* volume = samples.data_ptr<scalar_t>();
    const int64_t* edge = keys.data_ptr<int64_t>();
    scalar_t* out = normals.data_ptr<scalar_t>();
    const NormalFrame<scalar_t> frame = normal_frame<scalar_t>(samples, spacing, outward_up);
    const scalar_t rounded_level = static_cast<scalar_t>(level);
    at::parallel_for(0, keys.size(0), VERTICES_GRAIN, [&](int64_t begin, int64_t end) {
      for (int64_t v = begin; v < end; ++v) {
        vertex_normal(volume, edge[v], rounded_level, frame, out + 3 * v);
      }
    });
  });
  return normals;
}
