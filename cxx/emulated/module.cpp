// Bindings of tessavox_emulated, the test build of the CUDA units: the CUDA
// entry functions running on the emulated device (which holds CPU tensors),
// the scan, the emulator's settings and probes of the emulator itself.
#include <torch/extension.h>

#include <array>
#include <climits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../device.h"
#include "../grid_interp/grid_interp_backward.h"
#include "../pscan.h"

// These entries and the probes below are declared by hand rather than through a header, so a
// parameter type changed at a definition but not here still compiles and shows up only when the
// module is linked or loaded.
std::vector<at::Tensor> mcubes_cuda(at::Tensor vol, float threshold);
at::Tensor grid_interp_cuda(at::Tensor vol, at::Tensor points);

using Extents = std::array<uint32_t, 3>;
std::vector<int> probe_racy_neighbour_sum(int threads);
std::vector<int> probe_neighbour_exchange(int threads, const std::string& use);
int64_t probe_launch(Extents grid, Extents block, int64_t shared_bytes);
std::vector<int> probe_shared_contents(int blocks, int shared_bytes, int words);
void probe_launch_then_trap(Extents grid, Extents block, int64_t shared_bytes);
int probe_set_device(int device);
int probe_malloc(int64_t bytes);
std::tuple<int, std::string> probe_last_error();

// Scans counts[guard : numel - guard] with the device scan into a copy of
// counts; the `guard` elements at each end of the copy stay as they were, so
// a scan that strays outside its arrays shows there.
at::Tensor scan(at::Tensor counts, int64_t guard, std::optional<int> device) {
  // In this build CHECK_CUDA accepts CPU tensors, because the emulated device holds its data in
  // CPU memory.
  CHECK_CUDA(counts);
  CHECK_CONTIGUOUS(counts);
  CHECK_DIM(counts, 1);
  TORCH_CHECK(counts.scalar_type() == at::kInt, "counts must be an int32 tensor");
  // Both guards must fit, which keeps n below from going negative: with 10 elements a guard of 5
  // leaves an empty scan, n = 0, and a guard of 6 is refused.
  TORCH_CHECK(guard >= 0 && 2 * guard <= counts.numel(), "guard must lie in [0, numel / 2]");
  const int64_t n = counts.numel() - 2 * guard;
  // Tested while n is still 64-bit, so that the cast to int in the call below cannot lose bits.
  TORCH_CHECK(n < INT_MAX - 256, "the scan takes fewer than 2^31 - 256 elements");
  // A clone rather than an empty tensor: the guard elements start equal to those of counts, so a
  // caller can compare them afterwards.
  at::Tensor output = counts.clone();
  // Without an explicit device the scan runs on the index that counts itself carries; the same
  // index picks the stream.
  const int index = device.value_or(counts.device().index());
  // Both pointers skip the leading guard. With 10 elements and a guard of 2, n is 6 and the scan
  // covers elements 2 to 7.
  prescan(counts.data_ptr<int>() + guard, output.data_ptr<int>() + guard, static_cast<int>(n), index,
          current_stream(index));
  return output;
}

void set_thread_order(const std::string& order, uint64_t seed) {
  // The spelling has to be tested first, because the conditional below turns every string other
  // than 'forward' and 'backward' into shuffle.
  TORCH_CHECK(order == "forward" || order == "backward" || order == "shuffle",
              "order must be 'forward', 'backward' or 'shuffle'");
  emu::set_thread_order(order == "forward"    ? emu::ThreadOrder::forward
                        : order == "backward" ? emu::ThreadOrder::backward
                                              : emu::ThreadOrder::shuffle,
                        seed);
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("mcubes_cuda", &mcubes_cuda, "Marching cubes (CUDA)");
  m.def("grid_interp_cuda", &grid_interp_cuda, "Grid interpolation (CUDA)");
  // The helper takes the function to expose as an argument, so the entry bound here is the one
  // that runs on the emulated device.
  bind_grid_interp_backward(m, &grid_interp_backward_cuda);
  m.def("prescan", &scan, "Exclusive prefix sum of counts by the device scan", py::arg("counts"),
        py::arg("guard") = 0, py::arg("device") = py::none());
  m.def("set_thread_order", &set_thread_order,
        "Order of the threads of a block between barriers: 'forward', 'backward' or 'shuffle' (seeded)",
        py::arg("order"), py::arg("seed") = 0);
  m.def("set_shared_memory_poison", &emu::set_shared_memory_poison,
        "32-bit pattern that fills fresh dynamic shared memory and cudaMalloc memory", py::arg("pattern"));

  m.def("probe_racy_neighbour_sum", &probe_racy_neighbour_sum,
        "Ones, then values[t] += values[t - 1] by one block of threads with no barrier", py::arg("threads"));
  m.def("probe_neighbour_exchange", &probe_neighbour_exchange,
        "Each thread reads its right neighbour's id across a barrier that `use` keeps or breaks",
        py::arg("threads"), py::arg("use"));
  m.def("probe_launch", &probe_launch, "Launches a kernel and returns how many threads ran", py::arg("grid"),
        py::arg("block"), py::arg("shared_bytes"));
  m.def("probe_shared_contents", &probe_shared_contents,
        "The first `words` ints of each block's dynamic shared memory as the block starts", py::arg("blocks"),
        py::arg("shared_bytes"), py::arg("words"));
  // The trap calls std::exit(1) when an error is pending, which ends the Python process too, so a
  // test of a failing launch has to run this in a child process.
  m.def("probe_launch_then_trap", &probe_launch_then_trap, "Launches a kernel, then runs the CUDA failure trap",
        py::arg("grid"), py::arg("block"), py::arg("shared_bytes"));
  m.def("probe_set_device", &probe_set_device, "cudaSetDevice; returns its error code", py::arg("device"));
  m.def("probe_malloc", &probe_malloc, "cudaMalloc then cudaFree; returns the error code of cudaMalloc",
        py::arg("bytes"));
  m.def("probe_last_error", &probe_last_error, "cudaGetLastError and its text");
}
