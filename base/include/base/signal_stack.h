// An alternate signal stack for the calling thread. A stack overflow raises
// SIGSEGV with no room left on the thread's own stack to run a handler, so
// the fatal-signal handlers (which ask for SA_ONSTACK) would never run and
// the crash would leave neither its marker nor its line. The main thread
// calls this as the panic hook is installed; every other thread of ours gets
// it as it starts, from base/thread.h.
#pragma once

namespace qm {

// Gives the calling thread an alternate stack unless it has one already (a
// sanitizer's, which then stays its owner). The stack is the thread's own
// and is released when the thread ends. Safe to call again: later calls do
// nothing.
void use_alternate_signal_stack();

}  // namespace qm
