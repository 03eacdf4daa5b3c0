// Memory between inaccessible pages: the mappings of the fiber stacks and of
// dynamic shared memory, and guarded allocations (cudaMalloc memory and the
// tests' CPU tensors), so that an access beyond them faults.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"

namespace {

struct GuardedAllocation {
  char* data;
  size_t bytes;
  size_t mapping_bytes;
};

emu::GuardPlacement guard_placement = emu::GuardPlacement::end;
// By the first byte of each mapping (its leading guard page).
std::map<uintptr_t, GuardedAllocation> guarded_allocations;
std::mutex guarded_mutex;

}  // namespace

namespace emu::internal {

size_t page_bytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t round_up(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

Mapping::Mapping(size_t size) : bytes(size) {
  void* memory = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("tessavox emulator: mmap");
    std::abort();
  }
  base = static_cast<char*>(memory);
}

Mapping::~Mapping() { munmap(base, bytes); }

void Mapping::open(char* begin, size_t size) {
  if (size > 0 && mprotect(begin, size, PROT_READ | PROT_WRITE) != 0) {
    std::perror("tessavox emulator: mprotect");
    std::abort();
  }
}

std::string describe_address(const Launch& launch, const char* address) {
  const char* shared_begin = static_cast<const char*>(emu::detail::shared_memory);
  if (address >= launch.shared.base && address < launch.shared.base + launch.shared.bytes) {
    return format("byte %td of %zu bytes of dynamic shared memory", address - shared_begin, launch.shared_bytes);
  }
  std::lock_guard<std::mutex> lock(guarded_mutex);
  auto next = guarded_allocations.upper_bound(reinterpret_cast<uintptr_t>(address));
  if (next != guarded_allocations.begin()) {
    const GuardedAllocation& a = std::prev(next)->second;
    if (reinterpret_cast<uintptr_t>(address) < std::prev(next)->first + a.mapping_bytes) {
      return format("byte %td of a guarded allocation of %zu bytes at %p", address - a.data, a.bytes,
                    static_cast<void*>(a.data));
    }
  }
  return format("%p, in no allocation the emulator knows", static_cast<const void*>(address));
}

}  // namespace emu::internal

using emu::internal::page_bytes;
using emu::internal::round_up;

void emu::set_guard_placement(GuardPlacement placement) { guard_placement = placement; }

void* emu::guarded_allocate(size_t bytes) {
  const size_t page = page_bytes();
  if (bytes > SIZE_MAX - 3 * page) return nullptr;
  const size_t opened = round_up(bytes, page);
  const size_t mapping_bytes = opened + 2 * page;
  // Reserved like any allocation, so that a size the system cannot hold is
  // refused here rather than when its pages are first written.
  void* memory = mmap(nullptr, mapping_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(memory);
  if (opened > 0 && mprotect(base + page, opened, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, mapping_bytes);
    return nullptr;
  }
  char* data = guard_placement == GuardPlacement::end ? base + page + opened - bytes : base + page;
  std::lock_guard<std::mutex> lock(guarded_mutex);
  guarded_allocations[reinterpret_cast<uintptr_t>(base)] = {data, bytes, mapping_bytes};
  return data;
}

void emu::guarded_free(void* data) {
  if (!data) return;
  // The data starts in the first page after the leading guard page.
  const uintptr_t page = page_bytes();
  const uintptr_t base = reinterpret_cast<uintptr_t>(data) / page * page - page;
  size_t mapping_bytes;
  {
    std::lock_guard<std::mutex> lock(guarded_mutex);
    const auto found = guarded_allocations.find(base);
    if (found == guarded_allocations.end() || found->second.data != data) {
      std::fprintf(stderr, "tessavox emulator: guarded_free of %p, which guarded_allocate did not return\n", data);
      std::abort();
    }
    mapping_bytes = found->second.mapping_bytes;
    guarded_allocations.erase(found);
  }
  munmap(reinterpret_cast<void*>(base), mapping_bytes);
}

