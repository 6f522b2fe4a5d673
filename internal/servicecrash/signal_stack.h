#pragma once
// An alternate signal stack on every thread of the program, so the fatal-signal handlers
// (installed with SA_ONSTACK) still run when a thread has overflowed its own stack.
//
// Threads are made in many places (std::thread, std::jthread, the task groups, libraries such
// as curl and GLib), so the stack is given where all of them pass: this library defines
// pthread_create, which the program's own and its shared libraries' calls reach before the C
// library's (or a sanitizer's) one; it starts the thread on an entry that sets the stack up
// first, then hands over to the real pthread_create. A thread that already has an alternate
// stack (a sanitizer's) keeps it. The main thread gets one when the program loads.

namespace ormel::servicecrash::detail {

// Gives the calling thread an alternate signal stack unless it has one; freed when the
// thread ends. Safe to call more than once.
void EnsureSignalStack();

// Whether the calling thread has an alternate signal stack in force.
bool HasSignalStack();

}  // namespace ormel::servicecrash::detail
