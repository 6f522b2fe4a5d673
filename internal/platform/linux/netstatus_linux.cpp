// The Linux form of the operating system's network status (see netstatus.h).

#include <arpa/inet.h>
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

#include "internal/platform/interfaces.h"
#include "internal/platform/linux/netlink_linux.h"
#include "internal/platform/netstatus.h"

namespace ormel::platform {

namespace errors = base::errors;

namespace {

using linuxnet::FD;

base::Error sysError(std::string_view what, int err) { return linuxnet::SysError(what, err); }

bool globalAddress(const base::Addr& a) {
  if (!a.IsValid() || a.IsLoopback()) return false;
  if (a.Is4()) {
    const auto b = a.As4();
    return !(b[0] == 169 && b[1] == 254);
  }
  const auto b = a.As16();
  // The mask keeps the top two bits of the second byte: febf gives 0xbf & 0xc0 = 0x80 and is
  // link-local, fec0 gives 0xc0 and is not.
  return !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);  // not fe80::/10
}

// Whether the main routing tables hold a default route of either family.
base::Result<bool> hasDefaultRoute() {
  bool found = false;
  auto err = linuxnet::Dump(RTM_GETROUTE, AF_UNSPEC, [&](const nlmsghdr& nh) {
    if (nh.nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&nh));
    // Prefix length 0 is a default route. Asking for unicast leaves out defaults that reject or
    // drop traffic, such as unreachable and blackhole routes.
    if (rt->rtm_dst_len == 0 && rt->rtm_type == RTN_UNICAST && rt->rtm_table != RT_TABLE_LOCAL) found = true;
  });
  if (err) return base::Fail(err);
  return found;
}

using linuxnet::IfTypeOf;

// A driver link ending in e1000e on eth0 gives "e1000e (eth0)". Interfaces without a device
// driver, such as most virtual ones, keep their bare name.
std::string descriptionOf(const std::string& name) {
  std::error_code ec;
  auto driver = std::filesystem::read_symlink(std::filesystem::path("/sys/class/net") / name / "device" / "driver", ec);
  if (ec) return name;
  return fmt::format("{} ({})", driver.filename().string(), name);
}

class linuxNetworkStatus final : public NetworkStatusOS {
 public:
  // Connected needs a running interface other than loopback with a global address; internet
  // further needs a default route. Nothing is sent to a remote host, so internet means that a
  // route exists, not that it works.
  base::Result<Connectivity> QueryConnectivity() override {
    auto list = ReadInterfaceAddresses();
    if (!list) return base::Fail(list.error());
    Connectivity c;
    for (const InterfaceAddress& a : *list) {
      if (!a.up || !a.running || a.loopback) continue;
      if (globalAddress(a.address.Addr())) c.connected = true;
    }
    if (!c.connected) return c;
    auto route = hasDefaultRoute();
    if (!route) return base::Fail(route.error());
    c.internet = *route;
    return c;
  }

  base::Result<std::vector<NetworkAdapter>> QueryAdapters() override {
    auto list = ReadInterfaceAddresses();
    if (!list) return base::Fail(list.error());
    std::map<std::string, bool> up;
    // The list has an entry per address, so an interface may appear several times. A name seen
    // first gets false, and one entry that is up and running is enough to make it true.
    for (const InterfaceAddress& a : *list) up[a.name] = up[a.name] || (a.up && a.running);
    std::vector<NetworkAdapter> out;
    for (const auto& [name, is_up] : up) {
      NetworkAdapter ad;
      ad.index = ::if_nametoindex(name.c_str());
      if (ad.index == 0) continue;  // gone meanwhile
      ad.if_type = IfTypeOf(name);
      ad.description = descriptionOf(name);
      ad.up = is_up;
      out.push_back(std::move(ad));
    }
    // The map yields the adapters by name; callers get them by index.
    std::sort(out.begin(), out.end(), [](const NetworkAdapter& a, const NetworkAdapter& b) { return a.index < b.index; });
    return out;
  }

  base::Result<std::unique_ptr<ChangeRegistration>> NotifyInterfaceChange(std::function<void()> on_change) override;
};

// Watches a netlink socket on its own thread and calls fn there after changes. Once the destructor
// has returned, fn is not called again. fn must not destroy the registration, because the thread
// would then have to join itself.
class netlinkRegistration final : public ChangeRegistration {
 public:
  netlinkRegistration(int sock, int wake, std::function<void()> fn)
      : sock_(sock), wake_(wake), thread_([this, fn = std::move(fn)] { run(fn); }) {}
  ~netlinkRegistration() override {
    // An eventfd takes exactly 8 bytes; the write makes wake_ readable and ends the poll, which
    // has no timeout.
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
      // Looked at before the socket, so a pending change does not delay the shutdown.
      if (p[1].revents) return;
      // Reading also takes the pending error off the socket, which poll would otherwise report
      // again at once.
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
      // The messages are thrown away unread: fn learns that something changed and has to query the
      // state itself.
      fn();
    }
  }

  // Both descriptors must be declared before thread_, which polls them as soon as it starts.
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
  // Links, addresses and routes of both families, the inputs of the two queries above. Binding
  // comes before the thread starts, so changes in between wait in the socket.
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept before close can change errno.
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

// The object has no fields of its own, so one instance serves all callers.
std::shared_ptr<NetworkStatusOS> SystemNetworkStatusOS() {
  static const auto os = std::make_shared<linuxNetworkStatus>();
  return os;
}

}  // namespace ormel::platform
