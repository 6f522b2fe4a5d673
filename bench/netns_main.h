#pragma once
// The start of a benchmark that runs towards ormel-vlessserver across two network namespaces:
// as root with /dev/net/tun it makes the namespaces and runs this program again on the
// client's side; elsewhere it says what it needs and stops with 0.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/testing/netns.h"
#include "internal/service/testing/netns.h"

namespace ormel::bench {

// child_env ("NAME=1") marks the run inside; with pass_control that run also gets the VLESS
// server's control socket in ORMEL_VLESS_CONTROL. prepare, when set, runs once the namespaces
// exist and may add to the run's environment; what it starts must outlive the run.
inline int RunOnTheClientSide(
    int argc, char** argv, const char* tag, const char* vless_server_bin, const std::string& child_env,
    bool pass_control = false,
    const std::function<base::Error(service::testing::TunnelNamespaces&, std::vector<std::string>&)>& prepare = {}) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (::geteuid() != 0 || fd < 0) {
    if (fd >= 0) ::close(fd);
    std::printf("needs root and /dev/net/tun\n");
    return 0;
  }
  ::close(fd);
  service::testing::TunnelNamespaces net(tag);
  if (auto e = net.Make(vless_server_bin)) {
    std::fprintf(stderr, "set-up: %s\n", e.Message().c_str());
    return 1;
  }
  std::vector<std::string> env{child_env};
  if (pass_control) env.push_back("ORMEL_VLESS_CONTROL=" + net.control_path);
  if (prepare) {
    if (auto e = prepare(net, env)) {
      std::fprintf(stderr, "set-up: %s\n", e.Message().c_str());
      return 1;
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return base::testing::ForwardChildRun(net.RunOnClientSide(args, env));
}

}  // namespace ormel::bench
