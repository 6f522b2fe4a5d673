#include "internal/servicecrash/fatal_output.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string>

#include "internal/base/files.h"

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

void onFatalSignal(int sig, siginfo_t*, void*) {
  int saved = errno;
  int fd = g_fd.load();
  if (fd >= 0) {
    // "fatal signal <n> (<name>)\n", built without any call that may allocate or lock.
    char buf[64];
    size_t n = 0;
    auto put = [&](const char* s) {
      while (*s && n < sizeof buf) buf[n++] = *s++;
    };
    put("fatal signal ");
    char digits[12];
    size_t d = 0;
    for (unsigned v = static_cast<unsigned>(sig); d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0 && n < sizeof buf) buf[n++] = digits[--d];
    put(" (");
    put(signalName(sig));
    put(")\n");
    writeAll(fd, buf, n);
  }
  // Hand the signal to what was there before: it is delivered again once this handler
  // returns (a fault recurs, a sent signal stays pending while this one is blocked).
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
  errno = saved;
}

void onTerminate() {
  int fd = g_fd.load();
  if (fd >= 0) {
    std::string record = "fatal error: terminate called";
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        record += " after an uncaught exception: ";
        record += ex.what();
      } catch (...) {
        record += " after an uncaught exception";
      }
    }
    record += "\n";
    writeAll(fd, record.data(), record.size());
  }
  if (g_previousTerminate) g_previousTerminate();
  std::abort();
}

void install() {
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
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
