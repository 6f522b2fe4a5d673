#pragma once
// The forwarder: a TUN device whose TCP flows are carried by the kernel's own TCP stack. Each
// new flow A:sp -> D:dp read from the device is written back as F:fp -> A:L, where L is a local
// listener and F:fp a fake peer taken from a table that remembers D:dp; the listener's replies
// to F:fp come out of the device and are written back as D:dp -> A:sp. Every accepted
// connection becomes a SOCKS5 CONNECT to D:dp, relayed both ways with half-close. The relay
// runs on a fixed number of event-loop threads, however many flows there are.
//
// UDP datagrams read from the device go, per local address and port, through a SOCKS5 UDP
// ASSOCIATE of their own, and the replies come out of the device from the address they name.
//
// IPv4 only; other packets are dropped. F must route into the device (the adapter's
// half-default routes cover it).

#include <cstdint>
#include <functional>
#include <string>

namespace ormel::tun2socks {

enum class Level { kDebug, kInfo, kWarn, kError, kSilent };

struct Options {
  std::string device;  // interface name
  std::string proxy_host;
  uint16_t proxy_port = 0;
  int mtu = 1500;
  int udp_idle_seconds = 60;  // how long a UDP association without a datagram either way is kept
  Level level = Level::kInfo;
};

// Runs until SIGTERM or SIGINT (then 0) or a failure (then its message and non-zero).
int Run(const Options& opts);

}  // namespace ormel::tun2socks
