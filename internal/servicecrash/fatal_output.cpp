#include "internal/servicecrash/fatal_output.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>  // program_invocation_name
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#include "internal/base/files.h"
#include "internal/servicecrash/crash_run.h"
#include "internal/servicecrash/signal_stack.h"

namespace ormel::servicecrash::detail {
namespace {

constexpr std::array<int, 7> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// The file's descriptor while a redirection is in force, else -1; read by the handlers.
std::atomic<int> g_fd{-1};
// The actions in place before ours, indexed like kFatalSignals; written only while no
// handler of ours is installed.
std::array<struct sigaction, kFatalSignals.size()> g_previous;
std::terminate_handler g_previousTerminate = nullptr;

struct redirectState {
  std::mutex mu;
  uint64_t current = 0;
  uint64_t next = 0;
  bool installed = false;
};

redirectState& state() {
  static redirectState s;
  return s;
}

// write(2) until done; the only output call the signal handler makes.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

// A line built in a fixed buffer, without any call that may allocate or lock; what does not
// fit is cut.
class lineBuf {
 public:
  static constexpr size_t kSize = 1024;

  lineBuf& put(const char* s) { return put(s, sizeof buf_); }
  // At most max bytes of s.
  lineBuf& put(const char* s, size_t max) {
    for (size_t i = 0; s != nullptr && *s != '\0' && i < max && n_ < sizeof buf_; ++i) buf_[n_++] = *s++;
    return *this;
  }
  lineBuf& put(std::string_view s) {
    for (char c : s) {
      if (n_ == sizeof buf_) break;
      buf_[n_++] = c;
    }
    return *this;
  }
  lineBuf& dec(uint64_t v) {
    char digits[24];
    size_t d = 0;
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (d > 0 && n_ < sizeof buf_) buf_[n_++] = digits[--d];
    return *this;
  }
  lineBuf& hex(uintptr_t v) {
    char digits[20];
    size_t d = 0;
    do {
      digits[d++] = "0123456789abcdef"[v % 16];
      v /= 16;
    } while (v > 0);
    while (d > 0 && n_ < sizeof buf_) buf_[n_++] = digits[--d];
    return *this;
  }
  void writeTo(int fd) const { writeAll(fd, buf_, n_); }

 private:
  char buf_[kSize];
  size_t n_ = 0;
};

bool contains(const char* s, const char* part) { return s != nullptr && ::strstr(s, part) != nullptr; }

// The runtime's own frames between a fault and the code that caused it.
bool runtimeFrame(const Dl_info& info) {
  return contains(info.dli_fname, "libstdc++") || contains(info.dli_fname, "libgcc_s") ||
         contains(info.dli_fname, "libc.so") || contains(info.dli_fname, "libasan") ||
         contains(info.dli_fname, "libubsan") || contains(info.dli_fname, "libtsan");
}

// One walk of the stack in fixed storage: the innermost frames in order, the outermost in a
// ring, so an overflowed stack still shows where it began (main, a thread's entry).
struct frameWalk {
  static constexpr size_t kInner = 56;
  static constexpr size_t kOuter = 16;
  struct frame {
    uintptr_t pc = 0;
    bool exact = false;  // the faulting instruction itself, not a return address
  };
  frame inner[kInner];
  size_t innerCount = 0;
  frame outer[kOuter];
  size_t total = 0;  // frames seen
};

_Unwind_Reason_Code walkStep(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<frameWalk*>(arg);
  int beforeInsn = 0;
  uintptr_t pc = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (pc == 0) return _URC_END_OF_STACK;
  frameWalk::frame f{pc, beforeInsn != 0};
  if (w->innerCount < frameWalk::kInner) w->inner[w->innerCount++] = f;
  w->outer[w->total % frameWalk::kOuter] = f;
  ++w->total;
  return _URC_NO_REASON;
}

// The program's own file, read when the handlers are installed: dladdr names the program by
// how it was started, which may be a relative path or any text at all.
char g_programPath[4096];

const char* modulePath(const Dl_info& info) {
  if (info.dli_fname == nullptr) return "??";
  if (g_programPath[0] != '\0' && (info.dli_fname[0] == '\0' || ::strcmp(info.dli_fname, program_invocation_name) == 0)) {
    return g_programPath;
  }
  return info.dli_fname;
}

// The modules a record's frames lie in, each written once after the frames with its build
// id, so that the reader names them only from the very file that ran.
struct moduleSet {
  static constexpr size_t kMax = 16;
  const void* base[kMax];
  const char* path[kMax];
  size_t count = 0;
  void add(const void* b, const char* p) {
    for (size_t i = 0; i < count; ++i) {
      if (base[i] == b) return;
    }
    if (count < kMax) {
      base[count] = b;
      path[count++] = p;
    }
  }
};

// The GNU build id of the module whose mapping starts at base, read from its notes in
// memory (pure reads of what the loader mapped); its length, 0 when it has none.
size_t buildIDAt(const void* base, const unsigned char** id) {
  const auto* eh = static_cast<const ElfW(Ehdr)*>(base);
  if (::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_phentsize != sizeof(ElfW(Phdr))) return 0;
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(static_cast<const char*>(base) + eh->e_phoff);
  uintptr_t firstLoad = UINTPTR_MAX;
  for (size_t i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr < firstLoad) firstLoad = ph[i].p_vaddr;
  }
  if (firstLoad == UINTPTR_MAX) return 0;
  const uintptr_t bias = reinterpret_cast<uintptr_t>(base) - (firstLoad & ~uintptr_t(0xfff));
  for (size_t i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(bias + ph[i].p_vaddr);
    const char* end = p + std::min<size_t>(ph[i].p_memsz, 64 * 1024);
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const size_t name = (nh->n_namesz + 3) & ~size_t(3);
      const size_t desc = (nh->n_descsz + 3) & ~size_t(3);
      const char* n = p + sizeof(ElfW(Nhdr));
      if (n + name + desc > end) break;
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && ::memcmp(n, "GNU", 4) == 0 && nh->n_descsz <= 64) {
        *id = reinterpret_cast<const unsigned char*>(n + name);
        return nh->n_descsz;
      }
      p = n + name + desc;
    }
  }
  return 0;
}

// A frame's two lines are one write of one fixed buffer, so the name and the module's path are
// cut to leave the place's offset and both line ends room: the place is what the frame is named
// by at the replay, and a template instance's symbol may be thousands of bytes long.
constexpr size_t kMaxNameBytes = 384;
constexpr size_t kMaxPathBytes = 512;
static_assert(kStartedByPrefix.size() + kMaxNameBytes + sizeof "(...)\n\t" + kMaxPathBytes + sizeof ":0 +0x" +
                      2 * sizeof(uintptr_t) + kFaultingSuffix.size() + 1 <=
                  lineBuf::kSize);

void writeModules(int fd, const moduleSet& modules) {
  for (size_t i = 0; i < modules.count; ++i) {
    const unsigned char* id = nullptr;
    size_t n = buildIDAt(modules.base[i], &id);
    if (n == 0) continue;
    lineBuf line;
    line.put(kBuildIDPrefix);
    for (size_t b = 0; b < n; ++b) {
      char two[3] = {"0123456789abcdef"[id[b] >> 4], "0123456789abcdef"[id[b] & 0xf], '\0'};
      line.put(two);
    }
    line.put(" ").put(modules.path[i], kMaxPathBytes).put("\n");
    line.writeTo(fd);
  }
}

void writeFrame(int fd, const frameWalk::frame& f, bool outermost, moduleSet& modules) {
  Dl_info info{};
  bool known = ::dladdr(reinterpret_cast<void*>(f.pc), &info) != 0;
  if (known && info.dli_fbase != nullptr && info.dli_fname != nullptr) modules.add(info.dli_fbase, modulePath(info));
  lineBuf line;
  if (outermost) line.put(kStartedByPrefix);
  line.put(known && info.dli_sname != nullptr ? info.dli_sname : "??", kMaxNameBytes).put("(...)\n\t");
  line.put(known ? modulePath(info) : "??", kMaxPathBytes).put(":0 +0x");
  uintptr_t base = known ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
  line.hex(f.pc - base);
  if (f.exact) line.put(kFaultingSuffix);
  line.put("\n");
  line.writeTo(fd);
}

// The calling thread's stack from the frame that returns to `from` (the handler's return
// address, so the handler itself is left out), without the runtime frames right below it,
// in the form crash_run.h describes: raw places (module and offset) only, since naming them
// needs the modules' symbol and line tables, which are read off the signal path when the
// record is reported. The dynamic symbol, when the module exports one, is written as the
// name meanwhile. dladdr and the unwinder are what glibc's own backtrace uses from signal
// handlers.
[[gnu::noinline]] void writeTrace(int fd, const void* from) {
  frameWalk w;
  _Unwind_Backtrace(walkStep, &w);
  lineBuf header;
  header.put(kThreadHeaderPrefix).dec(static_cast<uint64_t>(::syscall(SYS_gettid))).put(" [running]:\n");
  header.writeTo(fd);
  const size_t n = w.total;
  size_t first = std::min<size_t>(1, n);  // this function
  for (size_t i = 1; i < w.innerCount; ++i) {
    if (w.inner[i].pc == reinterpret_cast<uintptr_t>(from)) {
      first = i;
      break;
    }
  }
  while (first + 1 < w.innerCount) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(w.inner[first].pc), &info) == 0 || !runtimeFrame(info)) break;
    ++first;
  }
  // Frames [first, n): the inner ones as walked, then, when the stack is deeper than both
  // parts, a gap and the outermost ones from the ring.
  const size_t innerEnd = std::min(w.innerCount, n);
  const size_t outerFrom = n > frameWalk::kOuter ? n - frameWalk::kOuter : 0;
  moduleSet modules;
  for (size_t i = first; i < innerEnd; ++i) writeFrame(fd, w.inner[i], i == n - 1 && i > first, modules);
  if (innerEnd < n) {
    size_t resume = std::max(innerEnd, outerFrom);
    if (resume > innerEnd) {
      lineBuf gap;
      gap.put("... ").dec(resume - innerEnd).put(" frames left out\n");
      gap.writeTo(fd);
    }
    for (size_t i = resume; i < n; ++i) writeFrame(fd, w.outer[i % frameWalk::kOuter], i == n - 1, modules);
  }
  writeModules(fd, modules);
}

void onFatalSignal(int sig, siginfo_t*, void*) {
  int saved = errno;
  int fd = g_fd.load();
  if (fd >= 0) {
    lineBuf headline;
    headline.put(kFatalSignalMarker).dec(static_cast<uint64_t>(sig)).put(" (").put(signalName(sig)).put(")\n");
    headline.writeTo(fd);
    writeTrace(fd, __builtin_return_address(0));
  }
  // Hand the signal to what was there before: it is delivered again once this handler
  // returns (a fault recurs, a sent signal stays pending while this one is blocked).
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
  errno = saved;
}

std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && out != nullptr ? out : name;
  std::free(out);
  return s;
}

void onTerminate() {
  int fd = g_fd.load();
  if (fd >= 0) {
    std::string record = "fatal error: terminate called without an active exception\n";
    if (std::exception_ptr e = std::current_exception()) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      record = std::string(kUncaughtExceptionMarker) + (type != nullptr ? demangled(type->name()) : "unknown");
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        record += ": ";
        record += ex.what();
      } catch (...) {
      }
      // The headline is one line whatever the text says.
      for (char& c : record) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      record += "\n";
    }
    writeAll(fd, record.data(), record.size());
    writeTrace(fd, __builtin_return_address(0));
  }
  if (g_previousTerminate) g_previousTerminate();
  std::abort();
}

void install() {
  // The first unwind and dladdr load and set up what they need; a signal handler must not
  // be the first to call them.
  frameWalk prime;
  _Unwind_Backtrace(walkStep, &prime);
  if (g_programPath[0] == '\0') {
    ssize_t n = ::readlink("/proc/self/exe", g_programPath, sizeof g_programPath - 1);
    g_programPath[n > 0 ? n : 0] = '\0';
  }
  Dl_info info{};
  (void)::dladdr(reinterpret_cast<void*>(&writeTrace), &info);
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // Every thread has had its stack since it began (signal_stack.h); this one may be the
  // main thread of a program that loaded this code late.
  EnsureSignalStack();
  for (size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  g_previousTerminate = std::set_terminate(onTerminate);
}

void uninstall() {
  for (size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
  std::set_terminate(g_previousTerminate);
}

}  // namespace

base::Result<uint64_t> redirectFatalOutput(int fd) {
  redirectState& s = state();
  std::lock_guard lock(s.mu);
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return base::Fail(base::MakeOSError("redirect", "fatal output", errno));
  int old = g_fd.exchange(dup);
  if (old >= 0) ::close(old);
  if (!s.installed) {
    install();
    s.installed = true;
  }
  s.current = ++s.next;
  return s.current;
}

base::Error endFatalOutput(uint64_t id) {
  redirectState& s = state();
  std::lock_guard lock(s.mu);
  if (id == 0 || id != s.current) return {};
  if (s.installed) {
    uninstall();
    s.installed = false;
  }
  int old = g_fd.exchange(-1);
  if (old >= 0) ::close(old);
  s.current = 0;
  return {};
}

}  // namespace ormel::servicecrash::detail
