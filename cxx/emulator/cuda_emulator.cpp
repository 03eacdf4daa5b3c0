// The emulated CUDA runtime: error state, device memory, and the launch, which
// runs the threads of each block as cooperative fibers on the calling thread.
//
// A block runs in stretches between barriers. In the first stretch a fiber
// runs the threads one after another in the chosen order; when one of them
// reaches a barrier it keeps that fiber and the next thread continues on a
// fresh one, so threads that never wait cost a function call, not a fiber.
// When no thread can run any more, all unfinished threads must wait at the
// same barrier and none may have finished; they are then resumed, in the
// chosen order, until each reaches the next barrier or its end.
//
// A kernel that touches an inaccessible page raises SIGSEGV on its fiber; the
// handler reports the access and switches back to the scheduler, abandoning
// the launch, so that the process (a test run) goes on.
#include "cuda_emulator.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

uint3 emu::detail::thread_index;
uint3 emu::detail::block_index;
dim3 emu::detail::block_dim;
dim3 emu::detail::grid_dim;
void* emu::detail::shared_memory;

namespace {

thread_local cudaError_t last_error = cudaSuccess;

cudaError_t record(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}

emu::ThreadOrder thread_order = emu::ThreadOrder::forward;
uint64_t shuffle_state = 0;
uint32_t poison_pattern = 0xdeadbeefu;
bool shared_checks = true;
emu::GuardPlacement guard_placement = emu::GuardPlacement::end;
uint64_t current_stream_id = 0;
bool recording_launches = false;
std::vector<emu::LaunchRecord> launches;
std::vector<std::string> reports;

// Keeps a report and shows it at once.
void report(const std::string& text) {
  std::fprintf(stderr, "tessavox emulator: %s\n", text.c_str());
  reports.push_back(text);
}

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  return text;
}

// An int read from poisoned memory equals the pattern.
void poison(void* memory, size_t bytes) {
  unsigned char* out = static_cast<unsigned char*>(memory);
  size_t i = 0;
  for (; i + 4 <= bytes; i += 4) std::memcpy(out + i, &poison_pattern, 4);
  std::memcpy(out + i, &poison_pattern, bytes - i);
}

// splitmix64: small, fast and good enough to draw thread orders.
uint64_t next_random() {
  uint64_t z = (shuffle_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

template <class Index>
void shuffle(std::vector<Index>& order) {
  for (size_t i = order.size(); i > 1; --i) {
    const size_t j = next_random() % i;  // the bias is negligible for i <= 1024
    std::swap(order[i - 1], order[j]);
  }
}

// ---- Context switch ----
//
// The fibers run on one OS thread and share its floating-point environment;
// no kernel changes rounding modes (CUDA has no such state), so MXCSR and the
// x87 control word are not switched.

#if defined(__x86_64__) && defined(__ELF__)

extern "C" {
// Pushes the callee-saved registers on the current stack, stores the stack
// pointer in *save, switches to `load` and pops the registers saved there.
__attribute__((visibility("hidden"))) void tessavox_emu_switch(void** save, void* load);
// First return address of a new fiber: calls r13(r12).
__attribute__((visibility("hidden"))) void tessavox_emu_fiber_start();
}

asm(R"(
  .pushsection .text
  .p2align 4
  .globl tessavox_emu_switch
  .hidden tessavox_emu_switch
  .type tessavox_emu_switch, @function
tessavox_emu_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size tessavox_emu_switch, .-tessavox_emu_switch

  .p2align 4
  .globl tessavox_emu_fiber_start
  .hidden tessavox_emu_fiber_start
  .type tessavox_emu_fiber_start, @function
tessavox_emu_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size tessavox_emu_fiber_start, .-tessavox_emu_fiber_start
  .popsection
)");

struct Context {
  void* stack_pointer;
};

void start_context(Context& context, char* stack, size_t size, void (*entry)(int), int argument) {
  // Frame popped by tessavox_emu_switch: r15, r14, r13, r12, rbx, rbp, then the
  // return address; the stack is 16-byte aligned at the call in fiber_start.
  uintptr_t* frame = reinterpret_cast<uintptr_t*>(stack + size) - 9;
  std::memset(frame, 0, 9 * sizeof(uintptr_t));
  frame[2] = reinterpret_cast<uintptr_t>(entry);
  frame[3] = static_cast<uintptr_t>(argument);
  frame[6] = reinterpret_cast<uintptr_t>(&tessavox_emu_fiber_start);
  context.stack_pointer = frame;
}

void switch_context(Context& from, Context& to) { tessavox_emu_switch(&from.stack_pointer, to.stack_pointer); }

#else

struct Context {
  ucontext_t state;
};

void start_context(Context& context, char* stack, size_t size, void (*entry)(int), int argument) {
  getcontext(&context.state);
  context.state.uc_stack.ss_sp = stack;
  context.state.uc_stack.ss_size = size;
  context.state.uc_link = nullptr;
  makecontext(&context.state, reinterpret_cast<void (*)()>(entry), 1, argument);
}

void switch_context(Context& from, Context& to) { swapcontext(&from.state, &to.state); }

#endif

// Under AddressSanitizer the fibers tell it which stack they run on at every
// switch, or it would take a fiber's frames for overflows of the thread's
// stack. Frames that never return (a finished fiber's, an abandoned one's)
// leave their guard zones marked in its shadow, so a stack is cleared before
// it is used afresh or unmapped.
struct Stack {
  const void* bottom = nullptr;
  size_t size = 0;
};

#if defined(__SANITIZE_ADDRESS__)

void start_switch(void** fake_stack, Stack to) { __sanitizer_start_switch_fiber(fake_stack, to.bottom, to.size); }
void finish_switch(void* fake_stack, Stack* came_from) {
  Stack from;
  __sanitizer_finish_switch_fiber(fake_stack, &from.bottom, &from.size);
  if (came_from) *came_from = from;
}
void clear_stack(void* memory, size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(memory, bytes); }

#else

void start_switch(void**, Stack) {}
void finish_switch(void*, Stack*) {}
void clear_stack(void*, size_t) {}

#endif

// Switches from `from` to `to`, which runs on the stack `to_stack`. When the
// switch comes back, *came_from is the stack it came back from. A fiber that
// ends leaves with `ending` set and never comes back.
void switch_stack(Context& from, Context& to, Stack to_stack, Stack* came_from, bool ending = false) {
  void* fake_stack = nullptr;
  start_switch(ending ? nullptr : &fake_stack, to_stack);
  switch_context(from, to);
  finish_switch(fake_stack, came_from);
}

// ---- Launch ----

constexpr size_t kStackBytes = 64 * 1024;
constexpr size_t kMaxSharedBytes = 48 * 1024;

size_t page_bytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t round_up(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// An anonymous mapping, inaccessible until parts of it are opened.
struct Mapping {
  char* base = nullptr;
  size_t bytes = 0;

  explicit Mapping(size_t size) : bytes(size) {
    void* memory = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
      std::perror("tessavox emulator: mmap");
      std::abort();
    }
    base = static_cast<char*>(memory);
  }
  ~Mapping() { munmap(base, bytes); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  void open(char* begin, size_t size) {
    if (size > 0 && mprotect(begin, size, PROT_READ | PROT_WRITE) != 0) {
      std::perror("tessavox emulator: mprotect");
      std::abort();
    }
  }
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

  Launch(const char* name, dim3 block, size_t shared_size)
      : kernel(name),
        threads(static_cast<int>(block.x * block.y * block.z)),
        index(threads),
        thread(threads),
        order(threads),
        stacks(threads * (kStackBytes + page_bytes())),
        shared_bytes(round_up(shared_size, 16)),
        shared(round_up(shared_bytes, page_bytes()) + page_bytes()),
        word_access(shared_checks ? shared_bytes / 4 : 0) {
    for (int id = 0; id < threads; ++id) {
      index[id] = {id % block.x, id / block.x % block.y, id / (block.x * block.y)};
      order[id] = thread_order == emu::ThreadOrder::backward ? threads - 1 - id : id;
    }
    char* shared_end = shared.base + shared.bytes - page_bytes();
    shared.open(shared_end - round_up(shared_bytes, page_bytes()), round_up(shared_bytes, page_bytes()));
    emu::detail::shared_memory = shared_end - shared_bytes;
  }

  ~Launch() { clear_stack(stacks.base, slots_opened * (kStackBytes + page_bytes())); }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  char* stack_of(int slot) { return stacks.base + slot * (kStackBytes + page_bytes()) + page_bytes(); }
  Stack stack_bounds(int slot) { return {stack_of(slot), kStackBytes}; }

  int take_slot() {
    if (free_slots.empty()) {
      stacks.open(stack_of(slots_opened), kStackBytes);
      return slots_opened++;
    }
    const int slot = free_slots.back();
    free_slots.pop_back();
    return slot;
  }

  // "kernel k, block (x, y, z), thread (x, y, z)"
  std::string where(int id) const {
    const uint3 b = emu::detail::block_index;
    const uint3 t = index[id];
    return format("kernel %s, block (%u, %u, %u), thread (%u, %u, %u)", kernel, b.x, b.y, b.z, t.x, t.y, t.z);
  }
  std::string thread_name(int id) const {
    const uint3 t = index[id];
    return format("thread (%u, %u, %u)", t.x, t.y, t.z);
  }

  // Reports the first few hazards of a launch; a racy kernel has thousands.
  void hazard(const std::string& text) {
    constexpr int kShown = 8;
    if (hazards < kShown) report(text);
    if (++hazards == kShown) report(format("kernel %s: further shared-memory hazards of this launch not shown", kernel));
  }

  void check_shared_word(size_t word, bool write) {
    WordAccess& w = word_access[word];
    const int me = current;
    const unsigned byte = static_cast<unsigned>(word * 4);
    if (write) {
      if (w.write_stretch == stretch && w.writer != me) {
        hazard(format("racecheck: %s writes shared byte %u, which %s wrote since the last barrier", where(me).c_str(),
                      byte, thread_name(w.writer).c_str()));
      } else if (w.read_stretch == stretch && (w.reader != me || w.other_reader >= 0)) {
        const int other = w.reader != me ? w.reader : w.other_reader;
        hazard(format("racecheck: %s writes shared byte %u, which %s read since the last barrier", where(me).c_str(),
                      byte, thread_name(other).c_str()));
      }
      w.write_stretch = stretch;
      w.writer = me;
      return;
    }
    if (w.write_stretch < block_first_stretch) {
      hazard(format("initcheck: %s reads shared byte %u, which no thread of the block has written",
                    where(me).c_str(), byte));
    } else if (w.write_stretch == stretch && w.writer != me) {
      hazard(format("racecheck: %s reads shared byte %u, which %s wrote since the last barrier", where(me).c_str(),
                    byte, thread_name(w.writer).c_str()));
    }
    if (w.read_stretch != stretch) {
      w.read_stretch = stretch;
      w.reader = me;
      w.other_reader = -1;
    } else if (w.reader != me && w.other_reader < 0) {
      w.other_reader = me;
    }
  }
};

Launch* active = nullptr;

// Runs thread `id` from where it waits until its next barrier or its end.
void resume(Launch& launch, int id) {
  launch.current = id;
  emu::detail::thread_index = launch.index[id];
  launch.thread[id].state = State::running;
  launch.in_kernel = true;
  switch_stack(launch.scheduler, launch.thread[id].context, launch.stack_bounds(launch.thread[id].slot), nullptr);
  launch.in_kernel = false;
}

// Runs the not yet started threads, in order, until one waits at a barrier
// (it keeps this fiber) or all have run; then gives the fiber back.
void fiber_main(int slot) noexcept {
  Launch& launch = *active;
  finish_switch(nullptr, &launch.scheduler_stack);
  while (launch.cursor < launch.threads) {
    const int id = launch.order[launch.cursor++];
    launch.current = id;
    launch.thread[id].slot = slot;
    emu::detail::thread_index = launch.index[id];
    launch.body(launch.context);
    launch.thread[id].state = State::finished;
  }
  launch.free_slots.push_back(slot);
  Context finished;
  switch_stack(finished, launch.scheduler, launch.scheduler_stack, nullptr, true);
}

bool same_barrier(const Thread& a, const Thread& b) {
  return a.barrier_line == b.barrier_line && a.barrier_column == b.barrier_column &&
         (a.barrier_file == b.barrier_file || std::strcmp(a.barrier_file, b.barrier_file) == 0);
}

void report_divergence(const Launch& launch, const Thread& waiting, const Thread& other) {
  const uint3 b = emu::detail::block_index;
  const uint3 w = launch.index[&waiting - launch.thread.data()];
  const uint3 o = launch.index[&other - launch.thread.data()];
  std::fprintf(stderr, "tessavox emulator: block (%u, %u, %u): thread (%u, %u, %u) waits at the barrier of %s:%u",
               b.x, b.y, b.z, w.x, w.y, w.z, waiting.barrier_file, waiting.barrier_line);
  if (other.state == State::finished) {
    std::fprintf(stderr, ", which thread (%u, %u, %u) finished without reaching\n", o.x, o.y, o.z);
  } else {
    std::fprintf(stderr, ", thread (%u, %u, %u) at the barrier of %s:%u\n", o.x, o.y, o.z,
                 other.barrier_file, other.barrier_line);
  }
}

// Runs one block; false when its threads diverge at a barrier or one of them
// faults, in which case the block's fibers are abandoned.
bool run_block(Launch& launch) {
  launch.free_slots.clear();
  for (int slot = launch.slots_opened - 1; slot >= 0; --slot) launch.free_slots.push_back(slot);
  for (Thread& t : launch.thread) t.state = State::running;
  poison(emu::detail::shared_memory, launch.shared_bytes);
  launch.block_first_stretch = ++launch.stretch;

  if (thread_order == emu::ThreadOrder::shuffle) shuffle(launch.order);
  launch.cursor = 0;
  while (launch.cursor < launch.threads) {
    const int slot = launch.take_slot();
    Context fresh;
    clear_stack(launch.stack_of(slot), kStackBytes);
    start_context(fresh, launch.stack_of(slot), kStackBytes, fiber_main, slot);
    launch.in_kernel = true;
    switch_stack(launch.scheduler, fresh, launch.stack_bounds(slot), nullptr);
    launch.in_kernel = false;
    if (launch.faulted) return false;
  }

  for (;;) {
    const Thread* waiting = nullptr;
    const Thread* finished = nullptr;
    for (const Thread& t : launch.thread) {
      if (t.state == State::finished) {
        finished = &t;
      } else if (!waiting) {
        waiting = &t;
      } else if (!same_barrier(t, *waiting)) {
        report_divergence(launch, *waiting, t);
        return false;
      }
    }
    if (!waiting) return true;
    if (finished) {
      report_divergence(launch, *waiting, *finished);
      return false;
    }
    ++launch.stretch;
    if (thread_order == emu::ThreadOrder::shuffle) shuffle(launch.order);
    for (const int id : launch.order) {
      resume(launch, id);
      if (launch.faulted) return false;
    }
  }
}

bool valid_configuration(dim3 grid, dim3 block, size_t shared_bytes) {
  const unsigned long long threads = 1ull * block.x * block.y * block.z;
  return grid.x > 0 && grid.y > 0 && grid.z > 0 && threads > 0 && threads <= 1024 && block.x <= 1024 &&
         block.y <= 1024 && block.z <= 64 && grid.x <= 0x7fffffffu && grid.y <= 65535 && grid.z <= 65535 &&
         shared_bytes <= kMaxSharedBytes;
}

// Linear block indices (x fastest) in the order they run.
std::vector<uint64_t> block_order(dim3 grid) {
  const uint64_t blocks = 1ull * grid.x * grid.y * grid.z;
  std::vector<uint64_t> order(blocks);
  for (uint64_t i = 0; i < blocks; ++i) order[i] = thread_order == emu::ThreadOrder::backward ? blocks - 1 - i : i;
  if (thread_order == emu::ThreadOrder::shuffle) shuffle(order);
  return order;
}

std::mutex launch_mutex;

// ---- Guarded memory ----

struct GuardedAllocation {
  char* data;
  size_t bytes;
  size_t mapping_bytes;
};

// By the first byte of each mapping (its leading guard page).
std::map<uintptr_t, GuardedAllocation> guarded_allocations;
std::mutex guarded_mutex;

// Where an inaccessible address lies: just outside a guarded allocation, past
// the dynamic shared memory, or elsewhere.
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

// ---- Faults ----

struct sigaction previous_fault_action;

void on_fault(int signal, siginfo_t* info, void* context) {
  Launch* launch = active;
  if (launch && launch->in_kernel) {
    const char* access = "access";
#if defined(__x86_64__) && defined(REG_ERR)
    access = static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2 ? "write" : "read";
#endif
    report(format("memcheck: %s: invalid %s at %s", launch->where(launch->current).c_str(), access,
                  describe_address(*launch, static_cast<const char*>(info->si_addr)).c_str()));
    launch->faulted = true;
    Context abandoned;
    switch_stack(abandoned, launch->scheduler, launch->scheduler_stack, nullptr, true);
  }
  // Not a kernel's fault: the handler that was there before takes it when the
  // instruction runs again.
  sigaction(signal, &previous_fault_action, nullptr);
}

// The alternate signal stack of a thread that launches kernels. When a thread
// other than the main one ends, its previous stack is put back before the
// sanitizer runtime, which keeps one per thread, frees that as its own. The
// main thread keeps this one until the process ends: by then the
// interpreter's fault handler has freed the stack it had installed.
class AlternateStack {
 public:
  static constexpr size_t kBytes = 64 * 1024;

  AlternateStack() : memory_(std::malloc(kBytes)) {
    stack_t stack{};
    stack.ss_sp = memory_;
    stack.ss_size = kBytes;
    if (!memory_ || sigaltstack(&stack, &previous_) != 0) {
      std::free(memory_);
      memory_ = nullptr;
    }
  }
  ~AlternateStack() {
    if (!memory_ || syscall(SYS_gettid) == getpid()) return;
    sigaltstack(&previous_, nullptr);
    std::free(memory_);
  }
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

  // A handler that reported a fault never returned, so its frames are
  // cleared before the stack serves again.
  void clear() {
    if (memory_) clear_stack(memory_, kBytes);
  }

 private:
  void* memory_;
  stack_t previous_{};
};

// Puts on_fault in front of whatever handles SIGSEGV now (the interpreter's
// fault handler may have come later), on a stack of its own so that it also
// runs when a fiber overflows its stack.
void take_faults() {
  thread_local AlternateStack alternate_stack;
  alternate_stack.clear();
  struct sigaction now;
  sigaction(SIGSEGV, nullptr, &now);
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_fault) return;
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previous_fault_action);
}

}  // namespace

void emu::detail::barrier(const std::source_location& site) {
  Launch& launch = *active;
  Thread& t = launch.thread[launch.current];
  t.state = State::waiting;
  t.barrier_file = site.file_name();
  t.barrier_line = site.line();
  t.barrier_column = site.column();
  switch_stack(t.context, launch.scheduler, launch.scheduler_stack, &launch.scheduler_stack);
}

void emu::detail::shared_access(const void* address, size_t bytes, bool write) {
  Launch& launch = *active;
  if (launch.word_access.empty()) return;
  const ptrdiff_t offset = static_cast<const char*>(address) - static_cast<const char*>(shared_memory);
  // Beyond the array the access itself faults.
  if (offset < 0 || static_cast<size_t>(offset) + bytes > launch.shared_bytes) return;
  for (size_t word = offset / 4; word <= (offset + bytes - 1) / 4; ++word) launch.check_shared_word(word, write);
}

void emu::detail::run(const char* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                      void (*body)(const void*), const void* context) {
  if (!valid_configuration(grid, block, shared_bytes)) {
    record(cudaErrorInvalidConfiguration);
    return;
  }
  std::lock_guard<std::mutex> lock(launch_mutex);
  if (recording_launches) launches.push_back({kernel, reinterpret_cast<uint64_t>(stream)});
  take_faults();
  Launch launch(kernel, block, shared_bytes);
  launch.body = body;
  launch.context = context;
  active = &launch;
  grid_dim = grid;
  block_dim = block;
  bool completed = true;
  for (const uint64_t b : block_order(grid)) {
    block_index = {static_cast<unsigned>(b % grid.x), static_cast<unsigned>(b / grid.x % grid.y),
                   static_cast<unsigned>(b / grid.x / grid.y)};
    completed = run_block(launch);
    if (!completed) break;
  }
  active = nullptr;
  // A fault has been reported; the launch ends there, and the tests fail on
  // the report rather than on the process ending.
  if (!completed && !launch.faulted) record(cudaErrorLaunchFailure);
}

void emu::set_thread_order(ThreadOrder order, uint64_t seed) {
  thread_order = order;
  shuffle_state = seed;
}

void emu::set_shared_memory_poison(uint32_t pattern) { poison_pattern = pattern; }

void emu::set_shared_memory_checks(bool enabled) { shared_checks = enabled; }

std::vector<std::string> emu::take_reports() { return std::exchange(reports, {}); }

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

void emu::set_current_stream(uint64_t stream) { current_stream_id = stream; }

cudaStream_t emu::current_stream(int) { return reinterpret_cast<cudaStream_t>(current_stream_id); }

void emu::record_launches(bool enabled) {
  recording_launches = enabled;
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
  if (bytes == 0) return cudaSuccess;
  void* memory = emu::guarded_allocate(bytes);
  if (!memory) return record(cudaErrorMemoryAllocation);
  poison(memory, bytes);
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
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
