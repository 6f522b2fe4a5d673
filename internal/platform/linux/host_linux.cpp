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

}  // namespace ormel::platform
