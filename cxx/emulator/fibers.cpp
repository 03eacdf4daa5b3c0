// The fibers of the emulated runtime: the context switch, and the stack
// annotations that AddressSanitizer needs to follow it.
//
// The fibers run on one OS thread and share its floating-point environment;
// no kernel changes rounding modes (CUDA has no such state), so MXCSR and the
// x87 control word are not switched.
#include <ucontext.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include <cstdint>
#include <cstring>

#include "internal.h"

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
#endif

namespace emu::internal {

#if defined(__x86_64__) && defined(__ELF__)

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

static void switch_context(Context& from, Context& to) {
  tessavox_emu_switch(&from.stack_pointer, to.stack_pointer);
}

#else

void start_context(Context& context, char* stack, size_t size, void (*entry)(int), int argument) {
  getcontext(&context.state);
  context.state.uc_stack.ss_sp = stack;
  context.state.uc_stack.ss_size = size;
  context.state.uc_link = nullptr;
  makecontext(&context.state, reinterpret_cast<void (*)()>(entry), 1, argument);
}

static void switch_context(Context& from, Context& to) { swapcontext(&from.state, &to.state); }

#endif

// Under AddressSanitizer the fibers tell it which stack they run on at every
// switch, or it would take a fiber's frames for overflows of the thread's
// stack.
#if defined(__SANITIZE_ADDRESS__)

static void start_switch(void** fake_stack, Stack to) {
  __sanitizer_start_switch_fiber(fake_stack, to.bottom, to.size);
}
void finish_switch(void* fake_stack, Stack* came_from) {
  Stack from;
  __sanitizer_finish_switch_fiber(fake_stack, &from.bottom, &from.size);
  if (came_from) *came_from = from;
}
void clear_stack(void* memory, size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(memory, bytes); }

#else

static void start_switch(void**, Stack) {}
void finish_switch(void*, Stack*) {}
void clear_stack(void*, size_t) {}

#endif

void switch_stack(Context& from, Context& to, Stack to_stack, Stack* came_from, bool ending) {
  void* fake_stack = nullptr;
  start_switch(ending ? nullptr : &fake_stack, to_stack);
  switch_context(from, to);
  finish_switch(fake_stack, came_from);
}

}  // namespace emu::internal
