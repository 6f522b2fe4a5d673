// Network namespaces for tests: one that goes with its guard, and this test program run again
// inside one (the usual way to test the machine's forms on interfaces of the test's own).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace ormel::base::testing {

// The standard output of argv, or an error with its standard error when it fails.
inline Result<std::string> RunChecked(const std::vector<std::string>& argv, std::optional<std::string> input = {}) {
  ProcessOptions o;
  o.input = std::move(input);
  auto r = Run(Background(), argv, o);
  if (!r) return Fail(r.error());
  if (r->exit_code != 0) return Fail(errors::New(Join(argv, " ") + ": " + r->std_err));
  return r->std_out;
}

// Deletes the namespace it names, if any, when it goes.
struct NamespaceGuard {
  std::string name;
  NamespaceGuard() = default;
  NamespaceGuard(const NamespaceGuard&) = delete;
  NamespaceGuard& operator=(const NamespaceGuard&) = delete;
  ~NamespaceGuard() {
    if (!name.empty()) (void)RunChecked({"ip", "netns", "del", name});
  }
};

// Deletes the namespaces named prefix + the pid of a process that is gone (and what follows the
// pid), left by a test program killed before its guards ran: a test that names its namespaces
// so calls this before it makes one.
inline void RemoveNamespacesOfGoneProcesses(const std::string& prefix) {
  auto list = RunChecked({"ip", "netns", "list"});
  if (!list) return;
  for (const auto& line : Split(*list, "\n")) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, digits)));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)RunChecked({"ip", "netns", "del", name});
  }
}

// This program again inside namespace ns with args, its environment plus env.
inline Result<ProcessResult> RunSelfInNamespace(const std::string& ns, const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e; e++) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  ProcessOptions o;
  o.env = all;
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return Fail(errors::New("no /proc/self/exe"));
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, self};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(Background(), argv, o);
}

// Empty when a child run of this test program (RunSelfInNamespace with a filter of its
// disabled cases) ran and passed `passed` tests; else why not, with the child's output.
inline std::string ChildRunFailure(const Result<ProcessResult>& child, int passed = 1) {
  if (!child) return "the child did not run: " + child.error().Message();
  const std::string want = "[  PASSED  ] " + std::to_string(passed) + (passed == 1 ? " test" : " tests");
  if (child->exit_code == 0 && child->std_out.find(want) != std::string::npos) return {};
  return "the child exited with " + std::to_string(child->exit_code) + ", wanted \"" + want + "\":\n" +
         child->std_out + child->std_err;
}

// A benchmark's hand-over from the program that made the namespaces to its re-run inside one:
// the child's output on this program's streams, and its exit code (1 when it did not run).
inline int ForwardChildRun(const Result<ProcessResult>& child) {
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().Message().c_str());
    return 1;
  }
  std::fputs(child->std_out.c_str(), stdout);
  std::fputs(child->std_err.c_str(), stderr);
  return child->exit_code;
}

// A TUN device of this name in the current namespace, there while the returned descriptor
// is open; -1 when it cannot be made.
inline int MakeTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace ormel::base::testing
