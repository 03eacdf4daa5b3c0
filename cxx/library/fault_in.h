// A fresh output's pages are mapped by the kernel one fault at a time as they
// are first written: for a 64 MiB grid gradient, about a fifth of the
// backward's time; for a mesh, a third of the mesher's. One system call that
// maps a range's pages costs about a fifth less than the faults.
#pragma once

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// Maps the pages that hold bytes [begin, end) of an output, right before they
// are written, so that the pages the kernel clears are still in the caches.
// Every such page holds some of the output, so it lies in mapped memory. A
// hint only: kernels before Linux 5.14 ignore it, and pages already mapped
// stay as they are.
inline void fault_in(const void* begin, const void* end) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(begin) / page * page;
  const uintptr_t last = (reinterpret_cast<uintptr_t>(end) + page - 1) / page * page;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}
