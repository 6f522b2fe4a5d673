#pragma once
// The swappable router: the engine starts every core instance with a router that forwards
// each routing decision to a core router behind an atomic reference, so a live update can
// exchange the routing without restarting the core or rebinding an inbound.
//
// The core's router settings travel inside the wrapper message "ormel.engine.SwappableRouterConfig"
// (field 1, "router_config", bytes: the core's own settings, untouched), described at run time
// with the protocol-buffer library and registered, with a creator, by RegisterSwappableRouter.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/proxycore/core.h"
#include "internal/service/engine/engine.h"

namespace ormel::service::engine {

inline constexpr std::string_view kSwappableRouterConfigType = "ormel.engine.SwappableRouterConfig";
inline constexpr std::string_view kSwappableRouterProtoFile = "ormel/engine/swappable_router.proto";

// Describes the wrapper message, registers its type and the creator with the core. Once per
// process (later calls return the first outcome); the programs call it at start and stop when
// it fails.
base::Error RegisterSwappableRouter();

class swappableRouter final : public proxycore::Router {
 public:
  asio::awaitable<base::Result<proxycore::Route>> PickRoute(proxycore::RoutingContext& ctx) override;
  // Always ErrNonDestructiveUpdateUnavailable: rules change only through a whole swap.
  base::Error AddRule(const proxycore::TypedMessage& config, bool shouldAppend) override;
  base::Error RemoveRule(std::string_view tag) override;

  // A new core router of these settings over the instance's DNS client; "router dependencies
  // are not ready" before the core has supplied them.
  base::Result<std::shared_ptr<proxycore::Router>> build(const proxycore::RouterConfig& cfg);
  // Swaps r in unless check (when given) fails; its error is returned and nothing changes.
  base::Error commit(std::shared_ptr<proxycore::Router> r, const std::function<base::Error()>& check = nullptr);

  // Called by the core once its DNS client, outbound manager and dispatcher exist.
  void setDependencies(proxycore::DNSClient& dns, proxycore::OutboundManager& ohm, proxycore::Dispatcher& d);
  std::shared_ptr<proxycore::Router> activeRouter() const { return active_.load(); }

 private:
  std::mutex commitMu_;  // also guards the dependencies
  proxycore::DNSClient* dns_ = nullptr;
  proxycore::OutboundManager* ohm_ = nullptr;
  proxycore::Dispatcher* dispatcher_ = nullptr;
  base::SharedSlot<proxycore::Router> active_;
};

base::Result<std::shared_ptr<proxycore::Feature>> createSwappableRouter(proxycore::InstanceContext& ctx,
                                                                        const proxycore::TypedMessage& msg);

// Puts the first router setting of cfg inside the wrapper message; false when there is none.
base::Result<bool> installSwappableRouter(proxycore::Config& cfg);
// The core's router settings of an assembled configuration; "routing config missing".
base::Result<proxycore::RouterConfig> nativeRouterConfig(const proxycore::Config& cfg);
// Loads the document (never started) and returns its router settings.
base::Result<proxycore::RouterConfig> candidateRouterConfig(std::string_view document);

struct SwappableInstance {
  std::unique_ptr<proxycore::Instance> instance;
  std::shared_ptr<swappableRouter> swap;  // nullptr when the document has no router settings
};
using InstanceHook = std::function<base::Error(proxycore::Instance&)>;
// Loads, installs the swappable router, makes the instance, runs hook on it, starts it. Any
// failure after the instance exists closes it.
base::Result<SwappableInstance> startSwappableInstance(std::string_view document, const InstanceHook& hook,
                                                       proxycore::InstanceOptions opts = {});

// The summary of a document's routing; nullopt when it does not parse.
std::optional<RoutingExecution> routingExecution(std::string_view document);
// Whether the two documents agree in everything but their object "routing".
bool sameExceptRouting(std::string_view running, std::string_view candidate);

}  // namespace ormel::service::engine
