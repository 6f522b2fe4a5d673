// What a test needs of the machine it runs on: root, network namespaces, /dev/net/tun, a program
// that scripts/setup installs. On a developer's machine a test that lacks one skips with the
// reason; under CI (CI=true) it fails, since there the set-up promises them and a skipped test
// would hide a check that never ran.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace ormel::base::testing {

inline bool UnderCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string_view(v) == "true";
}

// Empty when the program exists, else why it cannot be used.
inline std::string MissingProgram(const std::filesystem::path& program) {
  if (::access(program.c_str(), X_OK) == 0) return {};
  return program.string() + " is not installed (scripts/setup installs it)";
}

// Empty when the test may make network namespaces, veth pairs and TUN devices, else why not.
inline std::string MissingNetworkAdmin() {
  if (::geteuid() != 0) return "needs root to make network namespaces and TUN devices";
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "cannot open /dev/net/tun";
  ::close(fd);
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(ip, X_OK) == 0) return {};
  }
  return "iproute2's ip is not installed (scripts/setup installs it)";
}

}  // namespace ormel::base::testing

// Skips (outside CI) or fails (under CI) the current test when `missing` names what it lacks.
#define ORMEL_REQUIRE(missing)                                                       \
  do {                                                                               \
    const std::string ormel_missing_ = (missing);                                    \
    if (!ormel_missing_.empty()) {                                                   \
      if (::ormel::base::testing::UnderCI()) FAIL() << "under CI: " << ormel_missing_; \
      GTEST_SKIP() << ormel_missing_;                                                \
    }                                                                                \
  } while (0)
