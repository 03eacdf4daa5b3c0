// Bindings of tessavox_emulated, the test build of the CUDA units: the CUDA
// entry functions running on the emulated device (which holds CPU tensors),
// the scan, the emulator's settings and probes of the emulator itself. The
// tensors that the entries allocate sit in guarded memory, like the ones the
// tests hand them.
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <torch/extension.h>

#include <array>
#include <climits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../device.h"
#include "../library/register.h"
#include "../pscan.h"
#include "guarded_tensors.h"

// Exposes the emulated device to Python in two ways: operators registered under tessavox_emulated,
// and plain module functions for the entries, the scan, the emulator's settings and the probes.
// Calls that run entry or scan code hold a GuardedAllocations while they do, so an overrun hits an
// inaccessible page and becomes a report instead of silent corruption. A test typically sets the
// thread order or guard placement, builds its inputs with guarded_copy, runs an entry and then
// collects take_reports. Those settings and reports are global to the process and outlast each
// call.
std::vector<at::Tensor> mcubes_cuda(at::Tensor vol, float threshold);
at::Tensor grid_interp_cuda(at::Tensor vol, at::Tensor points);

using Extents = std::array<uint32_t, 3>;
// These declarations repeat the definitions in layer_probes.cpp with no header between them, so a
// signature changed there must be changed here too.
std::vector<int> probe_racy_neighbour_sum(int threads);
std::vector<int> probe_neighbour_exchange(int threads, const std::string& use);
int64_t probe_launch(Extents grid, Extents block, int64_t shared_bytes);
std::vector<int> probe_shared_contents(int blocks, int shared_bytes, int words);
void probe_launch_then_trap(Extents grid, Extents block, int64_t shared_bytes);
int probe_set_device(int device);
int probe_malloc(int64_t bytes);
std::tuple<int, std::string> probe_last_error();
void probe_out_of_bounds(at::Tensor values, int64_t index, bool write);
void probe_shared_hazard(const std::string& use);
std::vector<int> probe_chained_blocks(int blocks);
std::tuple<at::Tensor, at::Tensor> probe_fresh_tensors();
void probe_check_same_device(at::Tensor vol, at::Tensor points);

std::vector<at::Tensor> guarded_mcubes_cuda(at::Tensor vol, float threshold) {
  // Covers only what is allocated during the call. The arguments already exist, so the caller has
  // to place them in guarded memory itself.
  GuardedAllocations guarded;
  return mcubes_cuda(vol, threshold);
}

at::Tensor guarded_grid_interp_cuda(at::Tensor vol, at::Tensor points) {
  GuardedAllocations guarded;
  return grid_interp_cuda(vol, points);
}

// Scans counts[guard : numel - guard] with the device scan into a copy of
// counts; the `guard` elements at each end of the copy stay as they were, so
// a scan that strays outside its arrays shows there.
at::Tensor scan(at::Tensor counts, int64_t guard, std::optional<int> device) {
  CHECK_CUDA(counts);
  // The scan gets a bare pointer offset by `guard`, which addresses the right elements only if
  // they lie next to each other.
  CHECK_CONTIGUOUS(counts);
  CHECK_DIM(counts, 1);
  TORCH_CHECK(counts.scalar_type() == at::kInt, "counts must be an int32 tensor");
  TORCH_CHECK(guard >= 0 && 2 * guard <= counts.numel(), "guard must lie in [0, numel / 2]");
  // With 10 counts and a guard of 2, n is 6 and elements 2 to 7 are scanned. A guard of numel / 2
  // on an even count leaves n at 0.
  const int64_t n = counts.numel() - 2 * guard;
  // Tested on the 64-bit value, before the cast to int below could cut it short.
  TORCH_CHECK(n < INT_MAX - 256, "the scan takes fewer than 2^31 - 256 elements");
  // Must precede the clone, so that the output lands in guarded memory.
  GuardedAllocations guarded;
  at::Tensor output = counts.clone();
  // A CPU tensor's device index is -1, which the emulated cudaSetDevice accepts along with 0.
  const int index = device.value_or(counts.device().index());
  prescan(counts.data_ptr<int>() + guard, output.data_ptr<int>() + guard, static_cast<int>(n), index,
          current_stream(index));
  return output;
}

// Bytes of device memory, besides its outputs, that the device marching
// cubes allocates for `volume`.
int64_t marching_cubes_workspace_bytes(const at::Tensor& volume, double level) {
  int64_t bytes = 0;
  const MeshRequest request = mesh_request(volume, level, false, false, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt);
  // The fourth argument receives the byte count; the mesh itself is dropped.
  marching_cubes_cuda(volume, request, std::nullopt, &bytes);
  return bytes;
}

void set_thread_order(const std::string& order, uint64_t seed) {
  // Checked first because the selection below turns every name other than the first two into
  // shuffle.
  TORCH_CHECK(order == "forward" || order == "backward" || order == "shuffle",
              "order must be 'forward', 'backward' or 'shuffle'");
  // The seed becomes the state of the shuffle generator, which advances with each draw. Setting
  // the same seed again before a launch therefore repeats its order.
  emu::set_thread_order(order == "forward"    ? emu::ThreadOrder::forward
                        : order == "backward" ? emu::ThreadOrder::backward
                                              : emu::ThreadOrder::shuffle,
                        seed);
}

void set_guard_placement(const std::string& placement) {
  TORCH_CHECK(placement == "end" || placement == "start", "placement must be 'end' or 'start', got ", placement);
  // Affects later allocations only. With 'end', 100 bytes on a 4096-byte page start at offset
  // 3996, so a read slightly before the data goes unnoticed; 'start' catches that one but misses
  // short overruns.
  emu::set_guard_placement(placement == "end" ? emu::GuardPlacement::end : emu::GuardPlacement::start);
}

std::vector<std::tuple<std::string, uint64_t>> take_launches() {
  std::vector<std::tuple<std::string, uint64_t>> launches;
  for (const emu::LaunchRecord& record : emu::take_launches()) launches.emplace_back(record.kernel, record.stream);
  return launches;
}

// The device mesher without a workspace count.
std::vector<at::Tensor> device_marching_cubes(const at::Tensor& volume, const MeshRequest& request,
                                              const std::optional<Progress>& progress) {
  // A pointer to marching_cubes_cuda would carry its workspace parameter as well, so this wrapper
  // gives EmulatedForm the three-parameter signature.
  return marching_cubes_cuda(volume, request, progress);
}

// The library's device code on the emulated device, whose tensors are CPU
// tensors, allocating in guarded memory.
struct EmulatedForm {
  using Guard = GuardedAllocations;
  static constexpr auto marching_cubes = &device_marching_cubes;
  static constexpr auto vertex_normals = &vertex_normals_cuda;
  static constexpr auto grid_interp = &grid_interp_forward_cuda;
  static constexpr auto grid_interp_backward = &grid_interp_backward_cuda;
  static constexpr auto label_surfaces = &label_surfaces_cuda;
};

// The library's operators on the emulated device: torch.ops.tessavox_emulated.*.
TORCH_LIBRARY(tessavox_emulated, m) { define_operators(m); }

// Registered for the CPU key because the dispatcher chooses by the tensors' device, and the
// emulated device's tensors are CPU tensors.
TORCH_LIBRARY_IMPL(tessavox_emulated, CPU, m) { register_implementations<EmulatedForm>(m); }

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("mcubes_cuda", &guarded_mcubes_cuda, "Marching cubes (CUDA)");
  m.def("grid_interp_cuda", &guarded_grid_interp_cuda, "Grid interpolation (CUDA)");
  def_marching_cubes_with_progress<EmulatedForm>(m, "The device form of tessavox._C.marching_cubes, on the emulated device");
  m.def("marching_cubes_workspace_bytes", &marching_cubes_workspace_bytes,
        "Bytes of device memory besides the outputs that the device marching cubes allocates", py::arg("volume"),
        py::arg("level"));
  m.def("prescan", &scan, "Exclusive prefix sum of counts by the device scan", py::arg("counts"),
        py::arg("guard") = 0, py::arg("device") = py::none());
  m.def("set_thread_order", &set_thread_order,
        "Order of the blocks of a launch and of the threads of a block between barriers: 'forward', 'backward' "
        "or 'shuffle' (seeded)",
        py::arg("order"), py::arg("seed") = 0);
  // Read when a launch begins. Accesses past the end of shared memory still fault with the checks
  // off.
  m.def("set_shared_memory_checks", &emu::set_shared_memory_checks,
        "Racecheck and initcheck of dynamic shared memory on or off", py::arg("enabled"));
  // An invalid memory access ends the launch without setting a CUDA error, so launch checks pass
  // and the report is the only sign of it.
  m.def("take_reports", &emu::take_reports, "The memcheck, racecheck and initcheck reports since the last call");
  m.def("set_guard_placement", &set_guard_placement,
        "Guarded memory ends exactly at an inaccessible page ('end') or starts right after one ('start')",
        py::arg("placement"));
  m.def("guarded_copy", &guarded_copy, "A copy of a CPU tensor, same sizes and strides, in guarded memory",
        py::arg("t"));
  m.def("guarded_empty", &guarded_empty, "An uninitialised float tensor in guarded memory, committed lazily",
        py::arg("sizes"));
  m.def("set_current_stream", &emu::set_current_stream,
        "The current stream of the emulated device, a number (0: the default stream)", py::arg("stream"));
  // Both starting and stopping clear the list, so take the launches before stopping. Launches
  // refused for their configuration are not recorded.
  m.def("record_launches", &emu::record_launches, "Start or stop recording launches", py::arg("enabled"));
  m.def("take_launches", &take_launches, "(kernel, stream) of each launch recorded since the last call");
  m.def("set_shared_memory_poison", &emu::set_shared_memory_poison,
        "32-bit pattern that fills fresh dynamic shared memory and cudaMalloc memory", py::arg("pattern"));

  // Four threads give 1, 2, 3, 4 in forward order and 1, 2, 2, 2 in backward order.
  m.def("probe_racy_neighbour_sum", &probe_racy_neighbour_sum,
        "Ones, then values[t] += values[t - 1] by one block of threads with no barrier", py::arg("threads"));
  // Threads abandoned at a broken barrier leave -1 in their place: four threads with
  // 'extra_barrier' return -1, 2, 3, 0.
  m.def("probe_neighbour_exchange", &probe_neighbour_exchange,
        "Each thread reads its right neighbour's id across a barrier that `use` keeps or breaks",
        py::arg("threads"), py::arg("use"));
  // A grid of 2 and a block of 32 return 64. A refused configuration returns 0 and leaves its
  // error pending for probe_last_error.
  m.def("probe_launch", &probe_launch, "Launches a kernel and returns how many threads ran", py::arg("grid"),
        py::arg("block"), py::arg("shared_bytes"));
  m.def("probe_shared_contents", &probe_shared_contents,
        "The first `words` ints of each block's dynamic shared memory as the block starts", py::arg("blocks"),
        py::arg("shared_bytes"), py::arg("words"));
  // The trap exits the process on any pending error, so a failing configuration, such as 49153
  // shared bytes against the limit of 49152, needs a child process.
  m.def("probe_launch_then_trap", &probe_launch_then_trap, "Launches a kernel, then runs the CUDA failure trap",
        py::arg("grid"), py::arg("block"), py::arg("shared_bytes"));
  m.def("probe_set_device", &probe_set_device, "cudaSetDevice; returns its error code", py::arg("device"));
  m.def("probe_malloc", &probe_malloc, "cudaMalloc then cudaFree; returns the error code of cudaMalloc",
        py::arg("bytes"));
  // Reading the error resets it to success, so a second call reports "no error". The error is kept
  // per OS thread.
  m.def("probe_last_error", &probe_last_error, "cudaGetLastError and its text");
  m.def("probe_out_of_bounds", &probe_out_of_bounds, "One thread reads or writes values[index]",
        py::arg("values"), py::arg("index"), py::arg("write"));
  m.def("probe_shared_hazard", &probe_shared_hazard,
        "Two threads touch a shared word as `use` says: with or without a barrier between, or unwritten",
        py::arg("use"));
  // Three blocks give 1, 2, 3 in forward order and 1, 1, 1 in backward order.
  m.def("probe_chained_blocks", &probe_chained_blocks,
        "Block b stores what block b - 1 stored plus one, with nothing ordering the blocks", py::arg("blocks"));
  m.def("probe_fresh_tensors", &probe_fresh_tensors, "at::empty float and int tensors of 4 elements");
  m.def("probe_check_same_device", &probe_check_same_device, "The check that points is on vol's device",
        py::arg("vol"), py::arg("points"));
}
