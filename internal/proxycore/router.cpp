/*
 * Chooses the outbound for a connection and keeps the registries this needs. OutboundManager maps
 * tags to handlers under one mutex, while the router walks an ordered rule list and returns the
 * tags of the first rule that matches. Rule changes build a new list and swap it in, so a lookup
 * already under way finishes on the list it loaded. A separate process-wide map holds the config
 * creators by type.
 */
#include "internal/proxycore/core.h"

#include "internal/base/sync.h"

#include <atomic>

namespace ormel::proxycore {

using base::Error;
using base::Result;

std::array<int, 3> Version() { return {25, 12, 8}; }
std::string VersionString() {
  auto v = Version();
  return fmt::format("{}.{}.{}", v[0], v[1], v[2]);
}

// The only error PickRoute returns. A failed DNS lookup is not reported by itself but ends here if
// no rule matches.
const Error ErrNoRoute = base::errors::New("no rule matched");

std::shared_ptr<OutboundHandler> OutboundManager::GetHandler(std::string_view tag) const {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(tag);
  // Returns a shared pointer, so a handler removed meanwhile stays alive for the caller that is
  // using it.
  return it == handlers_.end() ? nullptr : it->second;
}

std::shared_ptr<OutboundHandler> OutboundManager::GetDefaultHandler() const {
  std::lock_guard lk(mu_);
  return default_;
}

Error OutboundManager::AddHandler(std::shared_ptr<OutboundHandler> h) {
  if (!h) return base::errors::New("outbound handler is nil");
  std::lock_guard lk(mu_);
  if (handlers_.contains(h->Tag())) return base::errors::New(fmt::format("outbound tag {} is taken", h->Tag()));
  // The first handler added becomes the default. After the default is removed, the next one added
  // takes its place, not one already registered.
  if (!default_) default_ = h;
  handlers_.emplace(h->Tag(), std::move(h));
  return {};
}

Error OutboundManager::RemoveHandler(std::string_view tag) {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(tag);
  if (it == handlers_.end()) return base::errors::New(fmt::format("no outbound tagged {}", tag));
  if (default_ == it->second) default_.reset();
  handlers_.erase(it);
  return {};
}

std::vector<std::string> OutboundManager::Tags() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : handlers_) out.push_back(k);
  return out;
}

namespace {

// The condition is shared, so copying the list for a change does not compile the patterns and
// address ranges again.
struct CompiledRule {
  RoutingRule rule;
  std::shared_ptr<const Condition> cond;
};

// The rule list is replaced as a whole (copy on write), so PickRoute never takes a lock
// while it matches.
class DefaultRouter final : public Router {
 public:
  DefaultRouter(std::string strategy, DNSClient& dns) : strategy_(std::move(strategy)), dns_(dns) {}

  Error Init(const std::vector<RoutingRule>& rules) {
    auto list = std::make_shared<std::vector<CompiledRule>>();
    if (Error e = compile(rules, *list)) return e;
    rules_.store(std::move(list));
    return {};
  }

  asio::awaitable<Result<Route>> PickRoute(RoutingContext& ctx) override {
    // One snapshot serves the whole call, including the time suspended in a lookup, so both passes
    // see the same rules.
    auto rules = rules_.load();
    bool resolveFirst = strategy_ == "IPOnDemand" && ctx.target.IsDomain() && ctx.resolvedIPs.empty();
    if (resolveFirst) {
      // The lookup is made only if some rule tests the target's IP. It happens before matching,
      // even when an earlier rule would match by domain.
      for (const auto& r : *rules) {
        if (r.cond->NeedsTargetIP()) {
          co_await resolve(ctx);
          break;
        }
      }
    }
    if (auto r = match(*rules, ctx)) co_return *r;
    if (strategy_ == "IPIfNonMatch" && ctx.target.IsDomain() && ctx.resolvedIPs.empty()) {
      co_await resolve(ctx);
      if (!ctx.resolvedIPs.empty()) {
        if (auto r = match(*rules, ctx)) co_return *r;
      }
    }
    co_return base::Fail(ErrNoRoute);
  }

  Error AddRule(const TypedMessage& config, bool shouldAppend) override {
    if (config.type != kRouterConfigType) return base::errors::New("unsupported rule config type");
    auto cfg = ParseRouterConfig(config.value);
    if (!cfg) return cfg.error();
    // Taken before the load, because two changes starting from the same list would otherwise lose
    // one of them.
    std::lock_guard lk(mu_);
    auto cur = rules_.load();
    std::vector<CompiledRule> added;
    // A rule that does not compile leaves the current list untouched, since nothing has been
    // stored yet.
    if (Error e = compile(cfg->rules, added)) return e;
    auto next = std::make_shared<std::vector<CompiledRule>>();
    // Position matters because the first match wins. Prepended rules go ahead of the existing ones
    // and keep their own order.
    if (!shouldAppend) next->insert(next->end(), added.begin(), added.end());
    next->insert(next->end(), cur->begin(), cur->end());
    if (shouldAppend) next->insert(next->end(), added.begin(), added.end());
    rules_.store(std::move(next));
    return {};
  }

  Error RemoveRule(std::string_view tag) override {
    if (tag.empty()) return base::errors::New("empty rule tag");
    std::lock_guard lk(mu_);
    auto cur = rules_.load();
    auto next = std::make_shared<std::vector<CompiledRule>>();
    for (const auto& r : *cur) {
      // Drops each rule with this tag, as tags need not be unique.
      if (r.rule.tag != tag) next->push_back(r);
    }
    if (next->size() == cur->size()) return base::errors::New(fmt::format("no rule tagged {}", tag));
    rules_.store(std::move(next));
    return {};
  }

 private:
  static Error compile(const std::vector<RoutingRule>& rules, std::vector<CompiledRule>& out) {
    for (const auto& r : rules) {
      auto c = BuildCondition(r);
      if (!c) return c.error();
      out.push_back({r, *c});
    }
    return {};
  }
  static std::optional<Route> match(const std::vector<CompiledRule>& rules, const RoutingContext& ctx) {
    for (const auto& r : rules) {
      if (r.cond->Apply(ctx)) return Route{r.rule.outboundTag, r.rule.tag};
    }
    return std::nullopt;
  }
  asio::awaitable<void> resolve(RoutingContext& ctx) {
    auto ips = co_await dns_.Lookup(ctx.target.domain);
    // On failure the context keeps its empty address list and matching goes on without it.
    if (ips) ctx.resolvedIPs = std::move(*ips);
  }

  std::string strategy_;
  DNSClient& dns_;
  std::mutex mu_;  // serialises AddRule and RemoveRule
  base::SharedSlot<std::vector<CompiledRule>> rules_;
};

std::mutex g_creatorsMu;
// Built on first use, so registering from another file's static initialiser works. Callers must
// hold g_creatorsMu.
std::map<std::string, ConfigCreator, std::less<>>& creators() {
  static std::map<std::string, ConfigCreator, std::less<>> m;
  return m;
}

}  // namespace

Result<std::shared_ptr<Router>> NewRouter(const RouterConfig& cfg, DNSClient& dns) {
  auto r = std::make_shared<DefaultRouter>(cfg.domainStrategy, dns);
  if (Error e = r->Init(cfg.rules)) return base::Fail(e);
  return std::shared_ptr<Router>(std::move(r));
}

void RegisterConfigCreator(std::string type, ConfigCreator creator) {
  std::lock_guard lk(g_creatorsMu);
  creators()[std::move(type)] = std::move(creator);
}

// Used by the instance.
ConfigCreator findConfigCreator(std::string_view type) {
  std::lock_guard lk(g_creatorsMu);
  auto it = creators().find(type);
  return it == creators().end() ? ConfigCreator() : it->second;
}

}  // namespace ormel::proxycore
