// What the parts of the emulated runtime share. Kernels and host code see
// only cuda_emulator.h. The parts:
//   runtime.cpp         the runtime API, its error state, streams, reports
//   scheduler.cpp       launches: blocks and threads in order, barriers
//   fibers.cpp          the context switch, followed by AddressSanitizer
//   shared_checks.cpp   racecheck and initcheck of dynamic shared memory
//   guarded_memory.cpp  memory between inaccessible pages
//   faults.cpp          the handler of a kernel's access to such a page
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda_emulator.h"

namespace emu::internal {

// ---- Error state, reports and launch records (runtime.cpp) ----

// Records `error` as the runtime's last error, unless it is cudaSuccess.
cudaError_t record(cudaError_t error);

// Keeps the launch if launches are being recorded.
void note_launch(const char* kernel, cudaStream_t stream);

// Keeps a report and shows it at once.
void report(const std::string& text);

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An int read from poisoned memory equals the pattern.
void poison(void* memory, size_t bytes);

// Sizes of mappings (guarded_memory.cpp).
size_t page_bytes();
size_t round_up(size_t value, size_t multiple);

// ---- Fibers (fibers.cpp) ----

#if defined(__x86_64__) && defined(__ELF__)
struct Context {
  void* stack_pointer;
};
#else
struct Context {
  ucontext_t state;
};
#endif

// A fiber's stack, as AddressSanitizer is told of it.
struct Stack {
  const void* bottom = nullptr;
  size_t size = 0;
};

// Prepares `context` to call entry(argument) on the given stack.
void start_context(Context& context, char* stack, size_t size, void (*entry)(int), int argument);

// Switches from `from` to `to`, which runs on the stack `to_stack`. When the
// switch comes back, *came_from is the stack it came back from. A fiber that
// ends leaves with `ending` set and never comes back.
void switch_stack(Context& from, Context& to, Stack to_stack, Stack* came_from, bool ending = false);

// Tells AddressSanitizer that the fiber now running came from *came_from.
void finish_switch(void* fake_stack, Stack* came_from);

// Frames that never return (a finished fiber's, an abandoned one's) leave
// their guard zones marked in AddressSanitizer's shadow: a stack is cleared
// before it is used afresh or unmapped.
void clear_stack(void* memory, size_t bytes);

// ---- The launch (scheduler.cpp, shared_checks.cpp) ----

// Whether launches check shared memory (set_shared_memory_checks).
extern bool shared_checks;

constexpr size_t kStackBytes = 64 * 1024;
constexpr size_t kMaxSharedBytes = 48 * 1024;

// An anonymous mapping, inaccessible until parts of it are opened
// (guarded_memory.cpp).
struct Mapping {
  char* base = nullptr;
  size_t bytes = 0;

  explicit Mapping(size_t size);
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  void open(char* begin, size_t size);
};

enum class State : unsigned char { running, waiting, finished };

struct Thread {
  Context context;  // where the thread waits at a barrier
  int slot;         // of the fiber stack it waits on
  State state;
  const char* barrier_file;
  unsigned barrier_line, barrier_column;
};

// Who last touched a word of shared memory, and in which stretch between
// barriers. Stretches are numbered through the launch; a block starts a new
// one, so a stamp older than the block's first stretch is from another block.
struct WordAccess {
  uint64_t write_stretch = 0;
  uint64_t read_stretch = 0;
  int writer = -1;
  int reader = -1;
  int other_reader = -1;  // a second thread that read it in read_stretch
};

struct Launch {
  const char* kernel;
  int threads;                 // per block
  std::vector<uint3> index;    // threadIdx of each linear thread id
  std::vector<Thread> thread;  // by linear thread id
  std::vector<int> order;      // linear ids in the order they run
  int cursor;                  // next position of `order` to start, first stretch only
  int current;                 // linear id of the running thread
  Context scheduler;
  Stack scheduler_stack;
  bool in_kernel = false;      // a thread, not the scheduler, is running
  bool faulted = false;        // a thread touched an inaccessible page
  void (*body)(const void*);
  const void* context;

  // Fiber stacks, one slot per thread of a block at most, each above a guard
  // page and opened on first use; a slot is free again when its thread ends.
  Mapping stacks;
  int slots_opened = 0;
  std::vector<int> free_slots;

  // Dynamic shared memory ends where an inaccessible page begins.
  size_t shared_bytes;
  Mapping shared;

  std::vector<WordAccess> word_access;  // one per 32-bit word of shared memory
  uint64_t stretch = 0;
  uint64_t block_first_stretch = 0;
  int hazards = 0;

  Launch(const char* name, dim3 block, size_t shared_size);
  ~Launch();
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  char* stack_of(int slot) { return stacks.base + slot * (kStackBytes + page_bytes()) + page_bytes(); }
  Stack stack_bounds(int slot) { return {stack_of(slot), kStackBytes}; }
  int take_slot();

  // "kernel k, block (x, y, z), thread (x, y, z)"
  std::string where(int id) const;
  std::string thread_name(int id) const;

  // Racecheck and initcheck of one word, before the running thread touches it.
  void check_shared_word(size_t word, bool write);
  // Reports the first few hazards of a launch; a racy kernel has thousands.
  void hazard(const std::string& text);
};

// The launch that is running, if any.
extern Launch* active;

// ---- Guarded memory and faults (guarded_memory.cpp, faults.cpp) ----

// Where an inaccessible address lies: just outside a guarded allocation, past
// the dynamic shared memory, or elsewhere.
std::string describe_address(const Launch& launch, const char* address);

// Puts the fault handler in front of whatever handles SIGSEGV now, on a
// stack of its own; called by each launch.
void take_faults();

}  // namespace emu::internal
