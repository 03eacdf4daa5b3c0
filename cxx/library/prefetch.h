// A hint to load the cache line at an address into the caches. The
// processors this runs on stop their own prefetching at each 4 KiB page, and
// a stream read at memory speed waits on every new page without it.
#pragma once

#if !defined(__GNUC__) && defined(_M_X64)
#include <xmmintrin.h>
#endif

// On x86-64 an instruction of its own, which compilers cannot drop as they
// drop a loop of nothing but __builtin_prefetch.
inline void prefetch(const void* address) {
#if defined(__GNUC__) && defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__GNUC__)
  __builtin_prefetch(address);
#elif defined(_M_X64)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#endif
}
