#pragma once
// Netlink route sockets and sysfs readings shared by the Linux forms of the network status
// and the IP helper.

#include <linux/netlink.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::platform::linuxnet {

base::Error SysError(std::string_view what, int err);

// Closes a descriptor at scope end.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  ~FD();
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
};

// A request dump (RTM_GETROUTE, RTM_GETLINK, ...) of one family: fn sees every message of
// the answer but the closing one.
base::Error Dump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr&)>& fn);

// A netlink message under construction: the header, a fixed body, then attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags, const void* body, size_t body_len);
  void Attr(uint16_t type, const void* data, size_t len);
  void Attr32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  // Sends it with NLM_F_ACK and waits for the answer: 0, or the errno the kernel gave.
  int Send();
  // The same for a request the kernel answers with messages (a route lookup): answer sees
  // each of them before the acknowledgement.
  int Send(const std::function<void(const nlmsghdr&)>& answer);

 private:
  std::vector<char> buf_;
};

// First line of a file, empty when it cannot be read.
std::string ReadLine(const std::filesystem::path& p);
bool PathExists(const std::filesystem::path& p);
// The Windows interface type a Linux interface corresponds to.
uint32_t IfTypeOf(const std::string& name);
// The link's kind as an adapter description: "wireguard", "tun" or another device type of
// the kernel ("ppp", "bridge"); empty for a plain link.
std::string LinkKindOf(const std::string& name);
// A hardware interface in Windows' sense: anything but loopback, TUN/TAP and WireGuard.
bool IsHardware(const std::string& name);

}  // namespace ormel::platform::linuxnet
