// crash_child <record-folder> <how>: begins a crash run, then
//   terminate        writes a fatal message and throws an exception nothing catches;
//   abort            writes a fatal message and aborts;
//   segv             faults in crashChildFault (a named frame of the stack it leaves);
//   thread           faults in crashChildFault, called last by the entry of a thread of its own;
//   overflow         overflows the main thread's stack in crashChildRecurse;
//   thread_overflow  overflows a thread's stack the same way;
//   long_name        faults in a template instance whose symbol, exported, is longer than a
//                    crash record's line;
//   wait             writes an ordinary line to standard error and waits until it is killed;
//   stop             stops the run and exits normally.
// crash_child <record-file> name: writes the record in the file with its places named, and
// begins no run.
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "internal/servicecrash/crash_run.h"
#include "internal/servicecrash/frame_names.h"

namespace {
volatile bool g_never = false;
}

// Global and not inlined, so the crash output names them; the program exports no symbols,
// as the shipped programs do not. The signal is raised, not provoked: the sanitizers would
// report a null store themselves.
[[noreturn, gnu::noinline]] void crashChildFault() {
  ::raise(SIGSEGV);
  std::abort();
}

// Its last instruction is the call that never returns, so its return address is the first
// byte of whatever the linker put after it.
[[gnu::noinline]] void crashChildThreadEntry() { crashChildFault(); }

// Each of the 400 values is mangled on its own, so the symbol runs to thousands of bytes. The
// child's link exports it: modules that export their names write them while the process dies.
// The store after the signal keeps the return address inside the function, where the
// exported name covers it; noipa keeps the optimiser from calling a local clone instead.
template <int... N>
[[gnu::noipa]] void crashChildLongNamed(std::integer_sequence<int, N...>) {
  ::raise(SIGSEGV);
  g_never = sizeof...(N) == 0;
}

[[gnu::noinline]] int crashChildRecurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (g_never) return pad[0];
  // Used after the call, so the call stays a call and the stack grows.
  pad[1] = static_cast<char>(crashChildRecurse(depth + 1));
  return pad[1];
}

[[gnu::noinline]] void crashChildOverflowEntry() { std::exit(crashChildRecurse(0)); }

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_child <record-folder> terminate|abort|segv|thread|long_name|overflow|thread_overflow|wait|stop, or crash_child <record-file> name\n");
    return 2;
  }
  if (std::string(argv[2]) == "name") {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream record;
    record << in.rdbuf();
    std::cout << ormel::servicecrash::NameFrames(record.str());
    return in ? 0 : 5;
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
  if (how == "thread") std::thread(crashChildThreadEntry).join();
  if (how == "long_name") crashChildLongNamed(std::make_integer_sequence<int, 400>{});
  if (how == "overflow") crashChildOverflowEntry();
  if (how == "thread_overflow") std::thread(crashChildOverflowEntry).join();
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
