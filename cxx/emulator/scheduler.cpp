// The scheduler of the emulated runtime: a launch runs its blocks one after
// another, and the threads of each block as cooperative fibers on the
// calling thread, in the chosen order.
//
// A block runs in stretches between barriers. In the first stretch a fiber
// runs the threads one after another in the chosen order; when one of them
// reaches a barrier it keeps that fiber and the next thread continues on a
// fresh one, so threads that never wait cost a function call, not a fiber.
// When no thread can run any more, all unfinished threads must wait at the
// same barrier and none may have finished; they are then resumed, in the
// chosen order, until each reaches the next barrier or its end.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

uint3 emu::detail::thread_index;
uint3 emu::detail::block_index;
dim3 emu::detail::block_dim;
dim3 emu::detail::grid_dim;
void* emu::detail::shared_memory;

namespace {

emu::ThreadOrder thread_order = emu::ThreadOrder::forward;
uint64_t shuffle_state = 0;
std::mutex launch_mutex;

}  // namespace

namespace emu::internal {

Launch* active = nullptr;

Launch::Launch(const char* name, dim3 block, size_t shared_size)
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

Launch::~Launch() { clear_stack(stacks.base, slots_opened * (kStackBytes + page_bytes())); }

int Launch::take_slot() {
  if (free_slots.empty()) {
    stacks.open(stack_of(slots_opened), kStackBytes);
    return slots_opened++;
  }
  const int slot = free_slots.back();
  free_slots.pop_back();
  return slot;
}

std::string Launch::where(int id) const {
  const uint3 b = emu::detail::block_index;
  const uint3 t = index[id];
  return format("kernel %s, block (%u, %u, %u), thread (%u, %u, %u)", kernel, b.x, b.y, b.z, t.x, t.y, t.z);
}

std::string Launch::thread_name(int id) const {
  const uint3 t = index[id];
  return format("thread (%u, %u, %u)", t.x, t.y, t.z);
}

}  // namespace emu::internal

namespace {

using namespace emu::internal;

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

void emu::detail::run(const char* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                      void (*body)(const void*), const void* context) {
  if (!valid_configuration(grid, block, shared_bytes)) {
    record(cudaErrorInvalidConfiguration);
    return;
  }
  std::lock_guard<std::mutex> lock(launch_mutex);
  note_launch(kernel, stream);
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

