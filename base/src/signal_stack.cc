#include "base/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace qm {
namespace {

// Room for the crash handlers and whatever handler they hand on to (a
// sanitizer's report runs there too), above the system's minimum.
constexpr size_t kStackBytes = 256 * 1024;

class AlternateStack {
 public:
  AlternateStack() {
    stack_t now{};
    if (::sigaltstack(nullptr, &now) != 0 || (now.ss_flags & SS_DISABLE) == 0) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    size_ = std::max<size_t>(kStackBytes, minimum > 0 ? static_cast<size_t>(minimum) * 4 : 0);
    guard_ = page > 0 ? static_cast<size_t>(page) : 4096;
    size_ = (size_ + guard_ - 1) / guard_ * guard_;
    // One guard page below, so that an overflow of the handler itself
    // faults instead of writing over whatever sits beneath.
    void* mapped = ::mmap(nullptr, size_ + guard_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return;
    base_ = static_cast<char*>(mapped);
    ::mprotect(base_, guard_, PROT_NONE);
    stack_t mine{};
    mine.ss_sp = base_ + guard_;
    mine.ss_size = size_;
    mine.ss_flags = 0;
    if (::sigaltstack(&mine, nullptr) != 0) {
      ::munmap(base_, size_ + guard_);
      base_ = nullptr;
    }
  }
  ~AlternateStack() {
    if (base_ == nullptr) return;
    // Only a stack still ours is taken down: unmapping one in use would
    // leave the thread's next signal nowhere to run.
    stack_t now{};
    if (::sigaltstack(nullptr, &now) != 0 || now.ss_sp != base_ + guard_) return;
    if ((now.ss_flags & SS_ONSTACK) != 0) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(base_, size_ + guard_);
  }
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t guard_ = 0;
};

}  // namespace

void use_alternate_signal_stack() { thread_local AlternateStack stack; }

}  // namespace qm
