/*
 * Gathers what one running instance owns, so that the inbound handlers, the dispatcher and the
 * outbounds reach it through a single Impl. ServeSocks and ServeHTTP take an accepted socket
 * together with that Impl, and the dispatcher keeps a reference back to it. Members are destroyed
 * in reverse order of declaration, so their order is part of the design.
 */
#pragma once
// Internal: what an instance holds, shared by the inbounds, outbounds and dispatcher.

#include <map>
#include <memory>

#include "internal/proxycore/core.h"
#include "internal/proxycore/io.h"

namespace ormel::proxycore {

ConfigCreator findConfigCreator(std::string_view type);

namespace detail {

class InstanceDNS final : public DNSClient {
 public:
  explicit InstanceDNS(Resolver r) : resolver_(std::move(r)) {}
  asio::awaitable<base::Result<std::vector<base::Addr>>> Lookup(std::string host) override;

 private:
  Resolver resolver_;
};

class InstanceDispatcher final : public Dispatcher {
 public:
  explicit InstanceDispatcher(Instance::Impl& impl) : impl_(impl) {}
  asio::awaitable<void> Dispatch(std::shared_ptr<Session> session, Link link) override;

 private:
  Instance::Impl& impl_;
};

struct Listener {
  InboundConfig cfg;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::string boundHost;
  uint16_t boundPort = 0;
};

// The inbound side of one accepted connection.
asio::awaitable<void> ServeSocks(tcp::socket s, const InboundConfig& cfg, Instance::Impl& impl);
asio::awaitable<void> ServeHTTP(tcp::socket s, const InboundConfig& cfg, Instance::Impl& impl);

}  // namespace detail

struct Instance::Impl {
  Config cfg;
  InstanceOptions opts;
  detail::Timeouts timeouts;
  std::unique_ptr<detail::Logger> log;
  std::unique_ptr<StatsManager> stats;
  OutboundManager outbounds;
  detail::InstanceDNS dns;
  // Refers back to this Impl, which therefore has to stay at one address; the mutex below already
  // rules out copying and moving it.
  detail::InstanceDispatcher dispatcher;
  std::shared_ptr<Router> router;
  std::map<std::string, std::shared_ptr<Feature>, std::less<>> features;
  // Declared after the log, stats, outbounds and router, so coroutine frames destroyed with the
  // pool go while those still exist.
  std::unique_ptr<detail::IoPool> pool;
  std::vector<detail::Listener> listeners;
  std::mutex mu;
  bool started = false;
  bool closed = false;

  Impl(Config c, InstanceOptions o)
      : cfg(std::move(c)), opts(std::move(o)), dns(opts.resolver), dispatcher(*this) {}
};

}  // namespace ormel::proxycore
