// The fault handler of the emulated runtime: a kernel that touches an
// inaccessible page raises SIGSEGV on its fiber; the handler reports the
// access and switches back to the scheduler, abandoning the launch, so that
// the process (a test run) goes on.
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>

#include "internal.h"

namespace {

using namespace emu::internal;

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

}  // namespace

namespace emu::internal {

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

}  // namespace emu::internal
