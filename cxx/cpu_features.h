// What the CPU code of both layers takes from the processor and the system,
// one spelling each: the SSE2 switch, the prefetch hint and the pre-mapping
// of an output's pages.
#pragma once

#include <cstdint>

// Every x86-64 processor has SSE2; TESSAVOX_SSE2 says the code may use it.
#if defined(__SSE2__) || defined(_M_X64)
#define TESSAVOX_SSE2
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// A hint to load the cache line at an address into the caches. The
// processors this runs on stop their own prefetching at each 4 KiB page, and
// a stream read at memory speed waits on every new page without it. On
// x86-64 an instruction of its own, which compilers cannot drop as they drop
// a loop of nothing but __builtin_prefetch.
inline void prefetch(const void* address) {
#if defined(__GNUC__) && defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__GNUC__)
  __builtin_prefetch(address);
#elif defined(_M_X64)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#endif
}

// A fresh output's pages are mapped by the kernel one fault at a time as they
// are first written: for a 64 MiB grid gradient, about a fifth of the
// backward's time; for a mesh, a third of the mesher's. One system call that
// maps a range's pages costs about a fifth less than the faults.
//
// fault_in maps the pages that hold bytes [begin, end) of an output, right
// before they are written, so that the pages the kernel clears are still in
// the caches. Every such page holds some of the output, so it lies in mapped
// memory. A range within one page is left to its fault: the system call
// costs more than the one fault it saves, and on a 512^3 sphere most of the
// mesher's ranges are that small. A hint only: kernels before Linux 5.14
// ignore it, and pages already mapped stay as they are.
inline void fault_in(const void* begin, const void* end) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (end <= begin) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(begin) / page * page;
  const uintptr_t last = (reinterpret_cast<uintptr_t>(end) + page - 1) / page * page;
  if (last - first > page) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)end;
#endif
}
