#pragma once
// Control-plane address pinning: before a tunnel starts or the kill switch goes on, the
// addresses of the backend's own built-in hosts are resolved in advance (Prepare), and for a
// limited time a direct connection to such a host is dialled straight at one of those
// addresses instead of asking the resolver again, so the backend stays reachable however
// the tunnel changes name resolution. It lives inside the HTTPS transport as its dial
// function: the request URL, the TLS server name and the certificate check stay the host's
// name; only the address dialled changes. Requests through a proxy are never dialled by the
// transport, so they never use a pin.
//
// A pin belongs to the session generation of the preparation that made it, lasts at most 24
// hours, and is dropped as soon as all its addresses fail in one dial. Preparations are
// numbered (the epoch): only the latest one may install what it resolved.
//
// Lock: mu_ guards the pins and the epoch; it is held only for map work, never while
// resolving or dialling. Dials read the session generation under it, so the generation
// provider must take no lock a caller waiting on the transport could hold.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/url.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/platform/http_client.h"
#include "internal/platform/resolver.h"

namespace ormel::api {

inline constexpr base::Duration kControlDNSResolveBudget = std::chrono::seconds(2);
inline constexpr base::Duration kControlDNSDialBudget = std::chrono::seconds(5);
inline constexpr base::Duration kControlDNSLifetime = std::chrono::hours(24);
inline constexpr base::Duration kControlDNSConnectTimeout = std::chrono::seconds(30);
inline constexpr size_t kControlDNSMaxAuthorities = 3;
inline constexpr size_t kControlDNSMaxAddresses = 4;

// The service-wide resolver seam (internal/platform/resolver.h).
using platform::HostResolver;
using platform::SystemResolver;

struct ControlDNSOptions {
  HostResolver lookup;                 // absent: SystemResolver
  const base::Clock* clock = nullptr;  // absent: the real clock
  // The base URLs whose hosts may be pinned; absent: the built-in ones.
  std::optional<std::vector<std::string>> builtin;
  // The HTTPS port whose authorities are pinned (443; tests give their listener's port).
  int port = 443;
};

// "host:443" for an https URL on the HTTPS port without user information (the host in lower
// case, an IPv6 address in brackets); nothing for any other URL.
std::optional<std::string> controlDNSAuthority(const URL* u, int port = 443);
// The authorities to pin: those of base_urls, in order, that are authorities of a built-in
// base URL, at most 3; none on the test channel.
std::vector<std::string> controlDNSAuthorities(const std::vector<std::string>& base_urls,
                                               const std::vector<std::string>& builtin, std::string_view channel,
                                               int port = 443);

class ControlPlaneDNS {
 public:
  // generation: the client's session generation provider (0 when absent).
  ControlPlaneDNS(ControlDNSOptions opts, std::function<uint64_t()> generation, std::string channel);
  // Waits for the resolutions still running; each ends with its preparation's budget.
  ~ControlPlaneDNS();
  ControlPlaneDNS(const ControlPlaneDNS&) = delete;
  ControlPlaneDNS& operator=(const ControlPlaneDNS&) = delete;

  // Resolves and pins the built-in hosts among base_urls. Never fails; blocks for at most
  // the 2 s resolution budget and returns at once when every such host has a valid pin. A
  // context that ends before the end discards what this call resolved.
  void Prepare(const base::Context& ctx, const std::vector<std::string>& base_urls);

  // The transport's dial function: a pinned host is dialled at its pins (5 s over all of
  // them), anything else through underlying.
  base::Result<int> Dial(const base::Context& ctx, const platform::DialTarget& target,
                         const platform::DialFunc& underlying);

  // What is pinned now (authority to addresses) and the epoch, for diagnostics and tests.
  std::map<std::string, std::vector<std::string>> Pins() const;
  uint64_t Epoch() const;

 private:
  struct Entry {
    std::vector<std::string> ips;
    base::Time expires;
    uint64_t generation = 0;
    uint64_t epoch = 0;
  };

  uint64_t currentGeneration() const { return generation_ ? generation_() : 0; }
  bool expired(const Entry& e, const base::Time& now) const { return e.expires.Sub(now) <= base::Duration::zero(); }

  const HostResolver lookup_;
  const base::Clock* const clock_;
  const std::vector<std::string> builtin_;
  const int port_;
  const std::function<uint64_t()> generation_;
  const std::string channel_;

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  uint64_t epoch_ = 0;

  // Last member: resolutions that outlive their preparation end before the rest is destroyed.
  base::TaskGroup resolvers_;
};

// The HTTPS client with pinning installed: a copy of http (or of a default client when it is
// absent) whose dial function is the pinned dialer around http's own (or a plain 30 s dial),
// and the pinning state the copy dials through. Every dial, name lookup included, also ends at
// the client's overall limit: the transport gives it a context that ends there.
struct PinnedTransport {
  std::shared_ptr<platform::HTTPClient> http;
  std::shared_ptr<ControlPlaneDNS> controlDNS;
};
PinnedTransport installControlPlaneDNS(const std::shared_ptr<platform::HTTPClient>& http, ControlDNSOptions opts,
                                       std::function<uint64_t()> generation, std::string channel);

}  // namespace ormel::api
