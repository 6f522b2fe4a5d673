/*
 * Builds a proxy from a configuration, runs its listeners and leads connections to their
 * outbounds. New creates the parts without opening a port, Start binds the listeners and runs the
 * pool, and Close takes everything down for good. An accepted socket goes to the SOCKS or HTTP
 * inbound, which after a good handshake calls the dispatcher; that asks the router for a tag,
 * falls back to the default outbound and hands over the link. Impl holds the state they share, and
 * its mutex orders starting, closing and the lookup of listening addresses.
 */
#include <thread>

#include "internal/base/text.h"
#include "internal/proxycore/instance_impl.h"

namespace ormel::proxycore {

using base::Error;
using base::Result;
using detail::kNoThrow;
using detail::tcp;

namespace detail {

// Tries three sources in order: a literal address answers itself without a query, then the
// resolver given by the embedding program, then the system's. A literal with a zone is not taken
// as an address here and goes on to the resolvers.
asio::awaitable<Result<std::vector<base::Addr>>> InstanceDNS::Lookup(std::string host) {
  if (auto a = base::ParseAddr(host); a && a->Zone().empty()) co_return std::vector<base::Addr>{a->Unmap()};
  if (resolver_) co_return resolver_(host);
  tcp::resolver r(co_await asio::this_coro::executor);
  auto [ec, results] = co_await r.async_resolve(host, "", kNoThrow);
  if (ec) co_return base::Fail(base::errors::New(base::ToLowerASCII(ec.message())));
  std::vector<base::Addr> out;
  for (const auto& e : results) {
    base::Addr a = ToAddr(e.endpoint().address());
    // Keeps the resolver's order and drops repeats, so callers do not try one address twice.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  co_return out;
}

asio::awaitable<void> InstanceDispatcher::Dispatch(std::shared_ptr<Session> s, Link link) {
  Instance::Impl& impl = impl_;
  std::string tag;
  if (impl.router) {
    RoutingContext rc;
    rc.inboundTag = s->inboundTag;
    rc.source = s->source;
    rc.local = s->local;
    rc.target = s->target;
    rc.user = s->user;
    auto r = co_await impl.router->PickRoute(rc);
    // A failed pick leaves the tag empty, which leads to the default outbound and not to an error.
    if (r) tag = r->outboundTag;
  }
  std::shared_ptr<OutboundHandler> h;
  if (!tag.empty()) {
    h = impl.outbounds.GetHandler(tag);
    // A tag that names no outbound is logged, and the connection still goes on through the default
    // one.
    if (!h) impl.log->Log(Severity::kWarning, fmt::format("app/dispatcher: non existing outTag: {}", tag));
  }
  if (!h) h = impl.outbounds.GetDefaultHandler();
  if (!h) {
    impl.log->Log(Severity::kWarning, fmt::format("app/dispatcher: no outbound for {}", s->target.String()));
    // The caller does not look for a result, so closing both halves is what ends the connection.
    link.reader->Close();
    link.writer->Close();
    co_return;
  }
  impl.log->Log(Severity::kInfo, fmt::format("app/dispatcher: taking detour [{}] for [{}]", h->Tag(), s->target.String()));
  impl.log->Access(AccessMessage{s->source.String(), s->target.String(), "accepted", "",
                                 fmt::format("{} -> {}", s->inboundTag, h->Tag())});
  // Uplink is what is read from the client and downlink what is written to it. New registers only
  // the counters the policy asks for, so a missing one means no wrapper. The wrappers nest: with
  // both uplink counters on, 100 bytes read add 100 to the outbound's and 100 to the inbound's.
  if (impl.stats) {
    if (auto c = impl.stats->GetCounter(OutboundCounterName(h->Tag(), true))) {
      link.reader = std::make_shared<SizeCountingReader>(link.reader, c);
    }
    if (auto c = impl.stats->GetCounter(OutboundCounterName(h->Tag(), false))) {
      link.writer = std::make_shared<SizeCountingWriter>(link.writer, c);
    }
    if (auto c = impl.stats->GetCounter(InboundCounterName(s->inboundTag, true))) {
      link.reader = std::make_shared<SizeCountingReader>(link.reader, c);
    }
    if (auto c = impl.stats->GetCounter(InboundCounterName(s->inboundTag, false))) {
      link.writer = std::make_shared<SizeCountingWriter>(link.writer, c);
    }
  }
  // Recorded before the outbound runs, so that it can see its own hop in the session.
  s->outbounds.push_back(OutboundHop{h->Tag(), s->target});
  co_await h->Dispatch(s, link);
  link.reader->Close();
  link.writer->Close();
}

namespace {

// Collects the callbacks features register while they are being created. New runs them once all
// features exist, so the order of the app settings does not matter to them.
class DependencyList final : public InstanceContext {
 public:
  void RequireFeatures(Dependencies fn) override { fns.push_back(std::move(fn)); }
  std::vector<Dependencies> fns;
};

asio::awaitable<void> acceptLoop(Listener& l, Instance::Impl& impl) {
  for (;;) {
    // The context is chosen before the accept, because the new socket is bound to it. This spreads
    // connections over the pool, while the acceptor itself stays on the first context.
    asio::io_context& target = impl.pool->Next();
    auto [ec, peer] = co_await l.acceptor->async_accept(target, kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !l.acceptor->is_open()) co_return;
      // Out of descriptors and the like: back off instead of spinning.
      impl.log->Log(Severity::kWarning, fmt::format("proxy/{}: accept: {}", l.cfg.protocol, ec.message()));
      co_await Sleep(std::chrono::milliseconds(50));
      continue;
    }
    tcp::socket sock(std::move(peer));
    std::error_code oec;
    // The result is ignored: without this option the connection is only slower.
    sock.set_option(tcp::no_delay(true), oec);
    // Taken before the socket is moved, since the order in which the arguments below are evaluated
    // is not fixed.
    auto ex = sock.get_executor();
    if (l.cfg.protocol == "socks") {
      asio::co_spawn(ex, ServeSocks(std::move(sock), l.cfg, impl), asio::detached);
    } else {
      // Any protocol other than "socks" is served as HTTP.
      asio::co_spawn(ex, ServeHTTP(std::move(sock), l.cfg, impl), asio::detached);
    }
  }
}

}  // namespace
}  // namespace detail

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close does nothing the second time, so an explicit call before destruction is fine.
Instance::~Instance() { Close(); }

Result<std::unique_ptr<Instance>> Instance::New(const Config& cfg, InstanceOptions opts) {
  try {
    auto impl = std::make_unique<Impl>(cfg, std::move(opts));
    Impl& m = *impl;
    m.timeouts.handshake = m.opts.handshakeTimeout.value_or(cfg.policy.handshake);
    m.timeouts.connIdle = m.opts.idleTimeout.value_or(cfg.policy.connIdle);
    // The limits for a half-finished connection never exceed the idle limit: 5 seconds with an
    // idle limit of 2 becomes 2.
    m.timeouts.uplinkOnly = std::min(cfg.policy.uplinkOnly, m.timeouts.connIdle);
    m.timeouts.downlinkOnly = std::min(cfg.policy.downlinkOnly, m.timeouts.connIdle);
    auto handler = m.opts.logHandler ? m.opts.logHandler : NewConsoleLogHandler();
    m.log = std::make_unique<detail::Logger>(handler, cfg.log.level, cfg.log.access);
    if (cfg.stats) {
      m.stats = std::make_unique<StatsManager>();
      for (const auto& o : cfg.outbounds) {
        if (cfg.policy.statsOutboundUplink) m.stats->RegisterCounter(OutboundCounterName(o.tag, true));
        if (cfg.policy.statsOutboundDownlink) m.stats->RegisterCounter(OutboundCounterName(o.tag, false));
      }
      for (const auto& i : cfg.inbounds) {
        // An inbound without a tag has no name to count under.
        if (i.tag.empty()) continue;
        if (cfg.policy.statsInboundUplink) m.stats->RegisterCounter(InboundCounterName(i.tag, true));
        if (cfg.policy.statsInboundDownlink) m.stats->RegisterCounter(InboundCounterName(i.tag, false));
      }
    }
    // Outbound handlers need an Instance, so it is made before the rest is ready. The reference m
    // stays valid, as only the pointer moves. An early return below destroys the instance, and
    // Close then has to cope with a pool that was never made.
    std::unique_ptr<Instance> inst(new Instance(std::move(impl)));
    for (const auto& o : cfg.outbounds) {
      auto h = NewOutboundHandler(o, *inst);
      if (!h) return base::Fail(h.error());
      if (Error e = m.outbounds.AddHandler(*h)) return base::Fail(e);
    }
    detail::DependencyList deps;
    for (const auto& msg : cfg.app) {
      std::shared_ptr<Feature> f;
      // A registered creator comes first, so it can replace the built-in router.
      if (ConfigCreator creator = findConfigCreator(msg.type)) {
        auto r = creator(deps, msg);
        if (!r) return base::Fail(r.error());
        f = *r;
      } else if (msg.type == kRouterConfigType) {
        auto rc = ParseRouterConfig(msg.value);
        if (!rc) return base::Fail(rc.error());
        auto r = NewRouter(*rc, m.dns);
        if (!r) return base::Fail(r.error());
        f = *r;
      } else {
        return base::Fail(base::errors::New(fmt::format("unknown app setting type {}", base::Quote(msg.type))));
      }
      if (!f) return base::Fail(base::errors::New(fmt::format("creator of {} made no feature", msg.type)));
      if (f->Type() == kRouterFeatureType) {
        auto r = std::dynamic_pointer_cast<Router>(f);
        if (!r) return base::Fail(base::errors::New("router feature does not implement the router"));
        m.router = r;
      }
      // Features are kept by type, so of two with the same type the later one stays.
      m.features[std::string(f->Type())] = f;
    }
    for (auto& fn : deps.fns) {
      if (Error e = fn(m.dns, m.outbounds, m.dispatcher)) return base::Fail(e);
    }
    int threads = m.opts.threads;
    // hardware_concurrency may return 0 when it does not know, which the clamp turns into 1; a
    // machine with 16 threads gets 8.
    if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    m.pool = std::make_unique<detail::IoPool>(threads);
    return inst;
  } catch (const std::exception& e) {
    return base::Fail(base::errors::New(fmt::format("proxycore: {}", e.what())));
  }
}

Error Instance::Start() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.closed) return base::errors::New("instance is closed");
  if (m.started) return base::errors::New("instance already started");
  try {
    for (const auto& in : m.cfg.inbounds) {
      detail::Listener l;
      l.cfg = in;
      l.acceptor = std::make_unique<tcp::acceptor>(m.pool->First());
      auto addr = base::ParseAddr(in.listen);
      tcp::endpoint ep(detail::FromAddr(*addr), in.port);
      std::error_code ec;
      std::string where = base::JoinHostPort(in.listen, std::to_string(in.port));
      l.acceptor->open(ep.protocol(), ec);
      // Each step runs only if the ones before it worked, so ec keeps the first error for the
      // message.
      if (!ec) l.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) l.acceptor->bind(ep, ec);
      if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        // Listening is all or nothing: one failed port releases those already bound.
        m.listeners.clear();
        return base::errors::New(fmt::format("failed to listen TCP on {} > {}", where, base::ToLowerASCII(ec.message())));
      }
      auto bound = l.acceptor->local_endpoint(ec);
      l.boundHost = in.listen;
      // With port 0 in the configuration the system picks one; reading it back lets InboundAddress
      // report the real port.
      l.boundPort = ec ? in.port : bound.port();
      m.listeners.push_back(std::move(l));
    }
    // Features start after the ports are known to be free but before any connection is accepted.
    for (auto& f : m.features) {
      if (Error e = f.second->Start()) {
        m.listeners.clear();
        return e;
      }
    }
    // The loops keep references to the elements, so the vector must not grow from here on. They
    // make no progress until the pool runs below.
    for (auto& l : m.listeners) {
      asio::co_spawn(m.pool->First(), detail::acceptLoop(l, m), asio::detached);
      m.log->Log(Severity::kInfo, fmt::format("proxy/{}: listening TCP on {}", l.cfg.protocol,
                                              base::JoinHostPort(l.boundHost, std::to_string(l.boundPort))));
    }
    m.pool->Run();
    m.started = true;
    m.log->Log(Severity::kWarning, fmt::format("core: proxycore {} started", VersionString()));
    return {};
  } catch (const std::exception& e) {
    m.listeners.clear();
    return base::errors::New(fmt::format("proxycore: {}", e.what()));
  }
}

Error Instance::Close() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.closed) return {};
  // Set before the work, so a close that partly fails is not tried again and the instance cannot
  // be started afterwards.
  m.closed = true;
  Error err;
  try {
    // The pool stops first because the accept loops and connections use the listeners, outbounds
    // and features taken down below. It is null if New failed early.
    if (m.pool) m.pool->Stop();
    for (auto& l : m.listeners) {
      std::error_code ec;
      l.acceptor->close(ec);
    }
    // The acceptors belong to a context in the pool, so they must be destroyed before it.
    m.listeners.clear();
    m.pool.reset();
    for (const auto& tag : m.outbounds.Tags()) {
      // Errors are joined, so one that fails to close does not keep the others from being closed.
      if (auto h = m.outbounds.GetHandler(tag)) err = base::errors::Join(err, h->Close());
    }
    for (auto& f : m.features) err = base::errors::Join(err, f.second->Close());
  } catch (const std::exception& e) {
    err = base::errors::Join(err, base::errors::New(fmt::format("proxycore: {}", e.what())));
  }
  return err;
}

// Null when the configuration has statistics turned off.
StatsManager* Instance::Stats() { return impl_->stats.get(); }
OutboundManager& Instance::Outbounds() { return impl_->outbounds; }
// Null when no router was configured; the dispatcher then uses the default outbound.
std::shared_ptr<Router> Instance::GetRouter() const { return impl_->router; }
DNSClient& Instance::DNS() { return impl_->dns; }
Dispatcher& Instance::GetDispatcher() { return impl_->dispatcher; }

std::shared_ptr<Feature> Instance::GetFeature(std::string_view type) const {
  auto it = impl_->features.find(type);
  return it == impl_->features.end() ? nullptr : it->second;
}

std::optional<std::pair<std::string, uint16_t>> Instance::InboundAddress(std::string_view tag) const {
  // Start fills the list and Close empties it, so the lock is needed. Before the one and after the
  // other no address is found.
  std::lock_guard lk(impl_->mu);
  for (const auto& l : impl_->listeners) {
    if (l.cfg.tag == tag) return std::pair{l.boundHost, l.boundPort};
  }
  return std::nullopt;
}

}  // namespace ormel::proxycore
