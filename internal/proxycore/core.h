#pragma once
// The stand-in proxy core: an instance made from an assembled configuration runs SOCKS5 and
// HTTP inbounds, a router, and freedom, blackhole, dns and VLESS (plain TCP) outbounds. Its
// features (outbound handler manager, router, traffic counters, DNS client, dispatcher) can be
// looked up and, for the outbounds and the router, replaced while it runs.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/proxycore/config.h"
#include "internal/proxycore/link.h"
#include "internal/proxycore/log.h"
#include "internal/proxycore/rules.h"
#include "internal/proxycore/stats.h"

namespace ormel::proxycore {

// The core's version: 25.12.8.
std::array<int, 3> Version();
std::string VersionString();

class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string_view Type() const = 0;
  virtual base::Error Start() { return {}; }
  virtual base::Error Close() { return {}; }
};

inline constexpr std::string_view kRouterFeatureType = "ormel.proxycore.Router";

// Resolves host names. The instance's one uses the injected resolver, else the system's.
class DNSClient {
 public:
  virtual ~DNSClient() = default;
  virtual asio::awaitable<base::Result<std::vector<base::Addr>>> Lookup(std::string host) = 0;
};

using Resolver = std::function<base::Result<std::vector<base::Addr>>(const std::string& host)>;

class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  virtual const std::string& Tag() const = 0;
  // Carries the connection; returns when it has ended. The link is closed on return.
  virtual asio::awaitable<void> Dispatch(std::shared_ptr<Session> session, Link link) = 0;
  virtual base::Error Start() { return {}; }
  virtual base::Error Close() { return {}; }
  // The outbound's settings (proxy and sender settings), or nullptr for a handler of other
  // making.
  virtual const OutboundConfig* Settings() const { return nullptr; }
};

class OutboundManager {
 public:
  std::shared_ptr<OutboundHandler> GetHandler(std::string_view tag) const;
  // The first handler added, unless it was removed; then the next added.
  std::shared_ptr<OutboundHandler> GetDefaultHandler() const;
  // Fails when the tag is taken.
  base::Error AddHandler(std::shared_ptr<OutboundHandler> h);
  // Fails when no handler has the tag. The handler is not closed.
  base::Error RemoveHandler(std::string_view tag);
  std::vector<std::string> Tags() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<OutboundHandler>, std::less<>> handlers_;
  std::shared_ptr<OutboundHandler> default_;
};

struct Route {
  std::string outboundTag;
  std::string ruleTag;
};

// "no rule matched": the dispatcher then uses the default outbound.
extern const base::Error ErrNoRoute;

class Router : public Feature {
 public:
  std::string_view Type() const override { return kRouterFeatureType; }
  virtual asio::awaitable<base::Result<Route>> PickRoute(RoutingContext& ctx) = 0;
  // config is a TypedMessage of kRouterConfigType whose rules are added (at the end when
  // shouldAppend, else in front).
  virtual base::Error AddRule(const TypedMessage& config, bool shouldAppend) = 0;
  virtual base::Error RemoveRule(std::string_view tag) = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Routes the session and hands the link to the chosen outbound; returns when it ends.
  virtual asio::awaitable<void> Dispatch(std::shared_ptr<Session> session, Link link) = 0;
};

// The core's router: rules in order, first match wins; "IPIfNonMatch" looks the domain up
// when no rule matched and tries again with its addresses.
base::Result<std::shared_ptr<Router>> NewRouter(const RouterConfig& cfg, DNSClient& dns);

// Given to the creators of app settings while an instance is made.
class InstanceContext {
 public:
  virtual ~InstanceContext() = default;
  using Dependencies = std::function<base::Error(DNSClient&, OutboundManager&, Dispatcher&)>;
  // fn runs once the DNS client, outbound manager and dispatcher exist (before New returns);
  // its error fails New.
  virtual void RequireFeatures(Dependencies fn) = 0;
};

using ConfigCreator = std::function<base::Result<std::shared_ptr<Feature>>(InstanceContext&, const TypedMessage&)>;
// Process-wide; a later registration for the same type replaces the earlier. The router
// settings type has the core's own creator.
void RegisterConfigCreator(std::string type, ConfigCreator creator);

struct InstanceOptions {
  int threads = 0;  // 0: one per core, at most 8
  Resolver resolver;  // unset: the system resolver
  // Replace the policy's values (tests use short ones).
  std::optional<std::chrono::milliseconds> handshakeTimeout;
  std::optional<std::chrono::milliseconds> idleTimeout;
  // Takes the place of the process-wide console log handler for this instance.
  std::shared_ptr<LogHandler> logHandler;
};

class Instance {
 public:
  static base::Result<std::unique_ptr<Instance>> New(const Config& cfg, InstanceOptions opts = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Binds every inbound; a bind failure (a port in use) closes what was bound and fails.
  base::Error Start();
  // Stops accepting, ends every connection and joins the threads. Harmless twice.
  base::Error Close();

  // nullptr when the document has no "stats".
  StatsManager* Stats();
  OutboundManager& Outbounds();
  // The router feature (the core's own or one a creator made); nullptr when the document has
  // no routing.
  std::shared_ptr<Router> GetRouter() const;
  std::shared_ptr<Feature> GetFeature(std::string_view type) const;
  DNSClient& DNS();
  Dispatcher& GetDispatcher();

  // The bound address of an inbound (after Start), e.g. to learn an ephemeral port.
  std::optional<std::pair<std::string, uint16_t>> InboundAddress(std::string_view tag) const;

  struct Impl;
  // The core's own parts, for its outbounds.
  Impl& Internal() { return *impl_; }

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The outbound handler the core makes for one outbound setting.
base::Result<std::shared_ptr<OutboundHandler>> NewOutboundHandler(const OutboundConfig& cfg, Instance& inst);

}  // namespace ormel::proxycore
