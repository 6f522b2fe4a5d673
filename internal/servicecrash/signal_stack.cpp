#include "internal/servicecrash/signal_stack.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>

namespace ormel::servicecrash::detail {
namespace {

// The fatal-output handler walks the stack and formats lines in fixed buffers: a few KiB.
// The rest is room for the unwinder and for a sanitizer's handler that may follow.
constexpr size_t kSignalStackBytes = 64 * 1024;

class threadSignalStack {
 public:
  void ensure() {
    if (map_ != nullptr || HasSignalStack()) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t size = std::max<size_t>(kSignalStackBytes, static_cast<size_t>(::sysconf(_SC_SIGSTKSZ)));
    // A guard page below, so an overflow of the handler itself faults instead of writing
    // into whatever lies there.
    void* map = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return;
    if (::mprotect(map, page, PROT_NONE) != 0) {
      ::munmap(map, size + page);
      return;
    }
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(map) + page;
    ss.ss_size = size;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(map, size + page);
      return;
    }
    map_ = map;
    bytes_ = size + page;
  }
  ~threadSignalStack() {
    if (map_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(map_, bytes_);
  }

 private:
  void* map_ = nullptr;
  size_t bytes_ = 0;
};

threadSignalStack& current() {
  thread_local threadSignalStack s;
  return s;
}

struct threadStart {
  void* (*start)(void*);
  void* arg;
};

void* startWithSignalStack(void* p) {
  threadStart s = *static_cast<threadStart*>(p);
  delete static_cast<threadStart*>(p);
  EnsureSignalStack();
  return s.start(s.arg);
}

using pthreadCreateFunc = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

pthreadCreateFunc realPthreadCreate() {
  static const pthreadCreateFunc real = reinterpret_cast<pthreadCreateFunc>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

// The main thread, before anything can fault on it.
[[gnu::constructor]] void mainThreadSignalStack() { EnsureSignalStack(); }

}  // namespace

void EnsureSignalStack() { current().ensure(); }

bool HasSignalStack() {
  stack_t ss{};
  return ::sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE) == 0;
}

}  // namespace ormel::servicecrash::detail

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using namespace ormel::servicecrash::detail;
  pthreadCreateFunc real = realPthreadCreate();
  if (real == nullptr) return EAGAIN;
  auto* s = new (std::nothrow) threadStart{start, arg};
  if (s == nullptr) return real(thread, attr, start, arg);
  int rc = real(thread, attr, startWithSignalStack, s);
  if (rc != 0) delete s;
  return rc;
}
