// The Linux form of the operating system's network status (see netstatus.h).

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "internal/platform/linux/netlink_linux.h"
#include "internal/platform/netstatus.h"

namespace ormel::platform {

namespace errors = base::errors;

namespace {

using linuxnet::FD;

base::Error sysError(std::string_view what, int err) { return linuxnet::SysError(what, err); }

bool globalAddress(const sockaddr* sa) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) != 127 && (a >> 16) != 0xA9FE;  // not loopback, not 169.254/16
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return false;
    return true;
  }
  return false;
}

// Whether the main routing tables hold a default route of either family.
base::Result<bool> hasDefaultRoute() {
  bool found = false;
  auto err = linuxnet::Dump(RTM_GETROUTE, AF_UNSPEC, [&](const nlmsghdr& nh) {
    if (nh.nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&nh));
    if (rt->rtm_dst_len == 0 && rt->rtm_type == RTN_UNICAST && rt->rtm_table != RT_TABLE_LOCAL) found = true;
  });
  if (err) return base::Fail(err);
  return found;
}

using linuxnet::IfTypeOf;

std::string descriptionOf(const std::string& name) {
  std::error_code ec;
  auto driver = std::filesystem::read_symlink(std::filesystem::path("/sys/class/net") / name / "device" / "driver", ec);
  if (ec) return name;
  return fmt::format("{} ({})", driver.filename().string(), name);
}

class linuxNetworkStatus final : public NetworkStatusOS {
 public:
  base::Result<Connectivity> QueryConnectivity() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return base::Fail(sysError("getifaddrs", errno));
    Connectivity c;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      unsigned f = a->ifa_flags;
      if (!(f & IFF_UP) || !(f & IFF_RUNNING) || (f & IFF_LOOPBACK)) continue;
      if (globalAddress(a->ifa_addr)) c.connected = true;
    }
    ::freeifaddrs(list);
    if (!c.connected) return c;
    auto route = hasDefaultRoute();
    if (!route) return base::Fail(route.error());
    c.internet = *route;
    return c;
  }

  base::Result<std::vector<NetworkAdapter>> QueryAdapters() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return base::Fail(sysError("getifaddrs", errno));
    std::map<std::string, unsigned> flags;
    for (ifaddrs* a = list; a; a = a->ifa_next) flags[a->ifa_name] |= a->ifa_flags;
    ::freeifaddrs(list);
    std::vector<NetworkAdapter> out;
    for (const auto& [name, f] : flags) {
      NetworkAdapter ad;
      ad.index = ::if_nametoindex(name.c_str());
      if (ad.index == 0) continue;  // gone meanwhile
      ad.if_type = IfTypeOf(name);
      ad.description = descriptionOf(name);
      ad.up = (f & IFF_UP) && (f & IFF_RUNNING);
      out.push_back(std::move(ad));
    }
    std::sort(out.begin(), out.end(), [](const NetworkAdapter& a, const NetworkAdapter& b) { return a.index < b.index; });
    return out;
  }

  base::Result<std::unique_ptr<ChangeRegistration>> NotifyInterfaceChange(std::function<void()> on_change) override;
};

class netlinkRegistration final : public ChangeRegistration {
 public:
  netlinkRegistration(int sock, int wake, std::function<void()> fn)
      : sock_(sock), wake_(wake), thread_([this, fn = std::move(fn)] { run(fn); }) {}
  ~netlinkRegistration() override {
    uint64_t one = 1;
    (void)!::write(wake_.fd, &one, sizeof one);
    thread_.join();
  }

 private:
  void run(const std::function<void()>& fn) {
    std::vector<char> buf(16384);
    for (;;) {
      pollfd p[2] = {{sock_.fd, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // An overrun (ENOBUFS) still means something changed.
        (void)::recv(sock_.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        fn();
        continue;
      }
      if (!(p[0].revents & POLLIN)) continue;
      // Drain what is queued: one burst, one call.
      while (::recv(sock_.fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      }
      fn();
    }
  }

  FD sock_;
  FD wake_;
  std::thread thread_;
};

base::Result<std::unique_ptr<ChangeRegistration>> linuxNetworkStatus::NotifyInterfaceChange(
    std::function<void()> on_change) {
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return base::Fail(sysError("netlink socket", errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(s);
    return base::Fail(sysError("netlink bind", e));
  }
  int w = ::eventfd(0, EFD_CLOEXEC);
  if (w < 0) {
    int e = errno;
    ::close(s);
    return base::Fail(sysError("eventfd", e));
  }
  try {
    return std::unique_ptr<ChangeRegistration>(std::make_unique<netlinkRegistration>(s, w, std::move(on_change)));
  } catch (const std::system_error& e) {
    // The registration's members have closed both descriptors.
    return base::Fail(errors::New(fmt::format("start change watch: {}", e.what())));
  }
}

}  // namespace

std::shared_ptr<NetworkStatusOS> SystemNetworkStatusOS() {
  static const auto os = std::make_shared<linuxNetworkStatus>();
  return os;
}

}  // namespace ormel::platform
