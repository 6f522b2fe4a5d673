#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "internal/platform/stack_trace.h"

namespace ormel::platform {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The demangled text comes from malloc, hence free. A plain C name such as main fails to
  // demangle and is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status == 0 && out) return out.get();
  return name;
}

}  // namespace

std::string CaptureStack(int skip) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out = fmt::format("thread {} [running]:\n", static_cast<long>(::syscall(SYS_gettid)));
  // Frame 0 is this function, so skip 2 starts at frame 3; a negative skip counts as 0.
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
    Dl_info info{};
    std::string name = "??";
    std::string where = "??";
    if (::dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) name = demangle(info.dli_sname);
      if (info.dli_fname != nullptr) {
        // The offset from the load base stays the same wherever the module is loaded:
        // 0x7f0000001234 with base 0x7f0000000000 gives 0x1234.
        auto off = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
        where = fmt::format("{}+0x{:x}", info.dli_fname, off);
      }
    }
    out += name;
    out += "\n\t";
    out += where;
    out += "\n";
  }
  return out;
}

}  // namespace ormel::platform
