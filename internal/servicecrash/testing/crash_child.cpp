// crash_child <record-folder> <how>: begins a crash run, then
//   terminate  writes a fatal message and throws an exception nothing catches;
//   abort      writes a fatal message and aborts;
//   segv       faults in crashChildFault (a named frame of the stack it leaves);
//   wait       writes an ordinary line to standard error and waits until it is killed;
//   stop       stops the run and exits normally.
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "internal/servicecrash/crash_run.h"

// Global and not inlined, so the crash output names it (the child links with -rdynamic).
// The signal is raised, not provoked: the sanitizers would report a null store themselves.
[[gnu::noinline]] void crashChildFault() {
  ::raise(SIGSEGV);
  std::abort();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_child <record-folder> terminate|abort|segv|wait|stop\n");
    return 2;
  }
  auto run = ormel::servicecrash::Begin(argv[1]);
  if (!run) {
    std::fprintf(stderr, "begin: %s\n", run.error().Message().c_str());
    return 3;
  }
  const std::string how = argv[2];
  if (how == "terminate") {
    std::fprintf(stderr, "fatal error: tunnel state corrupted\n");
    throw std::runtime_error("injected fault");
  }
  if (how == "abort") {
    std::fprintf(stderr, "fatal error: unexpected signal during runtime execution\n");
    std::abort();
  }
  if (how == "segv") crashChildFault();
  if (how == "wait") {
    std::fprintf(stderr, "an ordinary line on standard error\n");
    std::fflush(stderr);
    for (;;) ::pause();
  }
  if (auto err = run->Stop()) {
    std::fprintf(stderr, "stop: %s\n", err.Message().c_str());
    return 4;
  }
  return 0;
}
