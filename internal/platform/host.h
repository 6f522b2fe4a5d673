#pragma once
// The computer: its host name (device names and the stable device identifier), the words
// for the system and processor this build runs on, and the process's own limits.

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace ormel::platform {

base::Result<std::string> HostName();

// The operating system and processor of this build in the words version lines use ("windows"
// and "amd64" on the target).
struct BuildTarget {
  std::string_view os;
  std::string_view arch;
};
inline constexpr BuildTarget kBuildTarget = {
    "linux",
#if defined(__x86_64__)
    "amd64",
#elif defined(__aarch64__)
    "arm64",
#elif defined(__i386__)
    "386",
#else
    "unknown",
#endif
};

// Raises this process's limit of open descriptors to the most it may have: a server that
// sets no connection limit (the service pipe) would otherwise stop accepting at about a
// thousand clients, a limit Windows does not have. Returns the limit now in force.
base::Result<size_t> RaiseOpenFileLimit();

}  // namespace ormel::platform
