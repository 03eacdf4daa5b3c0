// The runtime API of the emulated device, its error state, its streams, and
// the reports and launch records that the tests read.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

namespace {

// Each thread has its own last error, so a failure on one thread does not show in cudaGetLastError
// on another; the variables below are shared by all threads.
thread_local cudaError_t last_error = cudaSuccess;
uint32_t poison_pattern = 0xdeadbeefu;
uint64_t current_stream_id = 0;
bool recording_launches = false;
std::vector<emu::LaunchRecord> launches;
std::vector<std::string> reports;

}  // namespace

namespace emu::internal {

cudaError_t record(cudaError_t error) {
  // A later failure replaces an earlier one, while a success leaves it standing until
  // cudaGetLastError reads it.
  if (error != cudaSuccess) last_error = error;
  return error;
}

void note_launch(const char* kernel, cudaStream_t stream) {
  // The handle is kept as a plain number, so a launch on emu::current_stream records the value
  // given to set_current_stream.
  if (recording_launches) launches.push_back({kernel, reinterpret_cast<uint64_t>(stream)});
}

void report(const std::string& text) {
  std::fprintf(stderr, "tessavox emulator: %s\n", text.c_str());
  reports.push_back(text);
}

std::string format(const char* format, ...) {
  // Longer text is cut to 511 characters and still ends in a null.
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  return text;
}

void poison(void* memory, size_t bytes) {
  unsigned char* out = static_cast<unsigned char*>(memory);
  size_t i = 0;
  for (; i + 4 <= bytes; i += 4) std::memcpy(out + i, &poison_pattern, 4);
  // The tail takes the first 0 to 3 bytes of the pattern: for 10 bytes the loop stops at i = 8 and
  // 2 bytes remain. memcpy also allows for memory that is not 4-byte aligned, as when a 10-byte
  // allocation ends at its guard page.
  std::memcpy(out + i, &poison_pattern, bytes - i);
}

}  // namespace emu::internal

using emu::internal::poison;
using emu::internal::record;

// The pattern also fills cudaMalloc memory, from the next allocation on.
void emu::set_shared_memory_poison(uint32_t pattern) { poison_pattern = pattern; }

std::vector<std::string> emu::take_reports() { return std::exchange(reports, {}); }

void emu::set_current_stream(uint64_t stream) { current_stream_id = stream; }

cudaStream_t emu::current_stream(int) { return reinterpret_cast<cudaStream_t>(current_stream_id); }

void emu::record_launches(bool enabled) {
  recording_launches = enabled;
  // Switching recording off clears the list too, so take_launches has to come first.
  launches.clear();
}

std::vector<emu::LaunchRecord> emu::take_launches() { return std::exchange(launches, {}); }

cudaError_t cudaSetDevice(int device) {
  // The emulated device holds its data in CPU tensors, whose index is -1.
  return record(device == -1 || device == 0 ? cudaSuccess : cudaErrorInvalidDevice);
}

// Every launch has finished when it returns.
cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

cudaError_t cudaMalloc(void** pointer, size_t bytes) {
  if (!pointer) return record(cudaErrorInvalidValue);
  *pointer = nullptr;
  // An empty allocation succeeds with a null pointer, which cudaFree accepts.
  if (bytes == 0) return cudaSuccess;
  void* memory = emu::guarded_allocate(bytes);
  if (!memory) return record(cudaErrorMemoryAllocation);
  // Fresh anonymous pages read as zero, which would hide a read of memory never written.
  poison(memory, bytes);
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
  // A pointer that guarded_allocate did not return aborts the process here, so no error code comes
  // back.
  emu::guarded_free(pointer);
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  const cudaError_t error = last_error;
  last_error = cudaSuccess;
  return error;
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
  }
  return "unrecognized error code";
}
