// ormel-tun2socks: the TUN forwarder stand-in. Command line:
//   -device tun://NAME -proxy socks5://HOST:PORT [-mtu N] [-udp-idle SECONDS]
//   [-loglevel debug|info|warn|error|silent] | -version
// It creates the TUN device, sets its MTU, brings it up and carries each TCP connection as a
// SOCKS5 CONNECT to the proxy, and each UDP flow as a SOCKS5 UDP ASSOCIATE.

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/netaddr.h"
#include "internal/version/version.h"
#include "tools/tun2socks/forwarder.h"

namespace {

// Returns the exit code as well as printing, so main can end with "return usage(...)" on any bad
// argument.
int usage(const std::string& why) {
  std::fprintf(stderr, "ormel-tun2socks: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: ormel-tun2socks -device tun://NAME -proxy socks5://HOST:PORT [-mtu N] [-udp-idle SECONDS] "
               "[-loglevel debug|info|warn|error|silent] | -version\n");
  return 2;
}

// A decimal number of at most five digits within lo and hi.
bool parseNumber(std::string_view s, int lo, int hi, int& out) {
  // The digit test also refuses signs and spaces, so "-5" fails here and not at the range check.
  // Five digits at most means std::stoi sees no more than 99999 and cannot throw.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int v = std::stoi(std::string(s));
  if (v < lo || v > hi) return false;
  // Written only on success, so a refused value leaves the caller's default alone.
  out = v;
  return true;
}

bool parsePort(std::string_view s, uint16_t& out) {
  int v = 0;
  // The range is checked before the narrowing to 16 bits: 65536 is refused here, where the cast
  // would turn it into 0.
  if (!parseNumber(s, 1, 65535, v)) return false;
  out = uint16_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using ormel::tun2socks::Level;
  // Recognised only as the sole argument; anywhere else it goes through the loop below and ends in
  // a usage error.
  if (argc == 2 && std::string_view(argv[1]) == "-version") {
    std::printf("ormel-tun2socks %s\n", ormel::version::AppVersion().c_str());
    return 0;
  }
  ormel::tun2socks::Options opts;
  bool have_device = false, have_proxy = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Every flag takes one value, and this test comes before the flag is looked up, so an unknown
    // flag in last place is reported as missing its value. A repeated flag overwrites the earlier
    // one.
    if (i + 1 >= argc) return usage("missing value for " + std::string(flag));
    std::string_view v = argv[++i];
    if (flag == "-device") {
      if (!v.starts_with("tun://")) return usage("bad -device " + std::string(v) + " (want tun://NAME)");
      opts.device = std::string(v.substr(6));
      // Linux interface names hold at most 15 bytes plus the terminating NUL.
      if (opts.device.empty() || opts.device.size() > 15 || opts.device.find('/') != std::string::npos)
        return usage("bad device name " + std::string(v));
      have_device = true;
    } else if (flag == "-proxy") {
      if (!v.starts_with("socks5://")) return usage("bad -proxy " + std::string(v) + " (want socks5://HOST:PORT)");
      auto hp = ormel::base::SplitHostPort(v.substr(9));
      // The order matters: hp must be known to hold a value before it is dereferenced, and
      // ParseAddr must succeed before Is4 is asked.
      if (!hp || !parsePort(hp->second, opts.proxy_port) || !ormel::base::ParseAddr(hp->first) ||
          !ormel::base::ParseAddr(hp->first)->Is4())
        return usage("bad proxy address " + std::string(v) + " (want an IPv4 address and a port)");
      opts.proxy_host = hp->first;
      have_proxy = true;
    } else if (flag == "-mtu") {
      if (!parseNumber(v, 576, 65535, opts.mtu)) return usage("bad -mtu " + std::string(v));
    } else if (flag == "-udp-idle") {
      if (!parseNumber(v, 1, 86400, opts.udp_idle_seconds)) return usage("bad -udp-idle " + std::string(v));
    } else if (flag == "-loglevel") {
      if (v == "debug") opts.level = Level::kDebug;
      else if (v == "info") opts.level = Level::kInfo;
      else if (v == "warn" || v == "warning") opts.level = Level::kWarn;
      else if (v == "error") opts.level = Level::kError;
      else if (v == "silent") opts.level = Level::kSilent;
      else return usage("bad -loglevel " + std::string(v));
    } else {
      return usage("unknown flag " + std::string(flag));
    }
  }
  // Checked after the loop, so the flags may come in any order.
  if (!have_device) return usage("-device is required");
  if (!have_proxy) return usage("-proxy is required");
  return ormel::tun2socks::Run(opts);
}
