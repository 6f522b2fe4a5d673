/*
 * Reads the machine's host name and lifts the process's soft limit on open files up to its hard
 * limit.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/files.h"
#include "internal/platform/host.h"

namespace ormel::platform {

base::Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // A truncated name is not guaranteed to be terminated; the last byte stays zero.
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Fail(base::MakeOSError("gethostname", "", errno));
  return std::string(buf);
}

base::Result<size_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Fail(base::MakeOSError("getrlimit", "", errno));
  // Raising the soft limit as far as the hard one needs no privilege. With 1024 soft and 4096
  // hard, the result is 4096; if they are equal, nothing is set.
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return base::Fail(base::MakeOSError("setrlimit", "", errno));
    lim = want;
  }
  return static_cast<size_t>(lim.rlim_cur);
}

}  // namespace ormel::platform
