/*
 * Talks to the kernel's routing netlink and reads sysfs to classify network interfaces. Dump asks
 * for a whole table and passes each entry to a callback; Message builds a single request with
 * attributes and Send waits for its acknowledgement. Both open a fresh socket per request, so
 * answers of different requests never mix. The sysfs functions work by interface name and treat
 * unreadable files as empty or absent.
 */
#include "internal/platform/linux/netlink_linux.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "internal/platform/netstatus.h"

namespace ormel::platform::linuxnet {

namespace errors = base::errors;

base::Error SysError(std::string_view what, int err) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(err)));
}

FD::~FD() {
  if (fd >= 0) ::close(fd);
}

namespace {

int openSocket() {
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return -1;
  // Two seconds per receive: a kernel that stays silent turns into an EAGAIN error instead of a
  // wait without end.
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(s, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  return s;
}

int sendTo(int fd, const void* data, size_t len) {
  // The address keeps port id 0, which is the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return static_cast<int>(::sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel));
}

}  // namespace

base::Error Dump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr&)>& fn) {
  FD s(openSocket());
  if (s.fd < 0) return SysError("netlink socket", errno);
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = type;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A fixed number is enough, since this socket carries one request.
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = family;
  if (sendTo(s.fd, &req, req.nh.nlmsg_len) < 0) return SysError("netlink dump", errno);
  std::vector<char> buf(65536);
  // The answer may span several datagrams with several messages each, so reading goes on until
  // NLMSG_DONE. fn runs inside this call, and its message points into buf, which the next receive
  // overwrites.
  for (;;) {
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("netlink dump", errno);
    }
    if (n == 0) return errors::New("netlink dump: closed");
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE) return {};
      if (nh->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
        // The kernel reports a negated errno: -1 becomes 1, EPERM.
        return SysError("netlink dump", -e->error);
      }
      fn(*nh);
    }
  }
}

Message::Message(uint16_t type, uint16_t flags, const void* body, size_t body_len) {
  // Room is taken with padding, while nlmsg_len below counts the body without it. Attr aligns that
  // length again to find where its attribute starts.
  buf_.resize(NLMSG_SPACE(body_len));
  auto* nh = reinterpret_cast<nlmsghdr*>(buf_.data());
  nh->nlmsg_type = type;
  nh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  nh->nlmsg_seq = 1;
  std::memcpy(NLMSG_DATA(nh), body, body_len);
  nh->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body_len));
}

// With a 12-byte body the message is 28 bytes long. A 1-byte attribute starts at 28, takes 8 bytes
// with padding and sets the length to 33; the next one starts at 36.
void Message::Attr(uint16_t type, const void* data, size_t len) {
  size_t off = NLMSG_ALIGN(reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len);
  buf_.resize(off + RTA_SPACE(len));
  auto* rta = reinterpret_cast<rtattr*>(buf_.data() + off);
  rta->rta_type = type;
  rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
  // The header is looked up anew because resize may have moved the buffer.
  reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len = static_cast<uint32_t>(off + RTA_LENGTH(len));
}

int Message::Send() { return Send(nullptr); }

// Returns a positive errno, where 0 is success. The kernel acknowledges with an NLMSG_ERROR
// message whose error is 0, so that type ends the wait in both cases.
int Message::Send(const std::function<void(const nlmsghdr&)>& answer) {
  FD s(openSocket());
  if (s.fd < 0) return errno;
  auto* nh = reinterpret_cast<nlmsghdr*>(buf_.data());
  if (sendTo(s.fd, buf_.data(), nh->nlmsg_len) < 0) return errno;
  std::vector<char> buf(16384);
  for (;;) {
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int len = static_cast<int>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(r, len); r = NLMSG_NEXT(r, len)) {
      if (r->nlmsg_type == NLMSG_ERROR) return -static_cast<nlmsgerr*>(NLMSG_DATA(r))->error;
      if (answer) answer(*r);
    }
  }
}

std::string ReadLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

bool PathExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The order of the tests decides. TAP is tested before the virtual check, which would otherwise
// claim it, and wireless and mobile before plain Ethernet, since they can report type 1 too. For
// an interface that has vanished canonical fails, and the result is kIfTypePropVirtual.
uint32_t IfTypeOf(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  std::string type = ReadLine(dir / "type");
  if (type == "772") return kIfTypeSoftwareLoopback;
  std::error_code ec;
  std::string real = std::filesystem::canonical(dir, ec).string();
  bool is_virtual = ec || real.starts_with("/sys/devices/virtual/");
  if (type == "512") return kIfTypePPP;
  if (type == "65534" || type == "768" || type == "769" || type == "776" || type == "778") {
    return kIfTypeTunnel;
  }
  // A TAP device carries Ethernet frames, but a program behind it, not a wire: a tunnel.
  if (PathExists(dir / "tun_flags")) return kIfTypeTunnel;
  if (is_virtual) return kIfTypePropVirtual;
  if (PathExists(dir / "wireless") || PathExists(dir / "phy80211")) return kIfTypeWireless;
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wwan") return kIfTypeMobileBroadbandGSM;
  }
  if (type == "1") return kIfTypeEthernet;
  return 1;  // other
}

std::string LinkKindOf(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);) {
    // "DEVTYPE=" is 8 characters long, so "DEVTYPE=bridge" gives "bridge".
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  if (PathExists(dir / "tun_flags")) return "tun";
  if (ReadLine(dir / "type") == "512") return "ppp";
  return "";
}

// Goes by exclusion, so a bridge of type 1 counts as hardware here although IfTypeOf calls it
// virtual.
bool IsHardware(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  std::string type = ReadLine(dir / "type");
  if (type.empty() || type == "772" || type == "65534") return false;  // gone, loopback, TUN or WireGuard
  if (PathExists(dir / "tun_flags")) return false;                     // TAP
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wireguard") return false;
  }
  return true;
}

}  // namespace ormel::platform::linuxnet
