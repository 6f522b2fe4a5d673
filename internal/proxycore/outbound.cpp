// The outbounds: freedom (direct, optionally from a given source address; UDP too), blackhole,
// dns (closes: this core answers no DNS), and VLESS over plain TCP (its UDP command too).

#include "internal/base/text.h"
#include "internal/proxycore/instance_impl.h"
#include "internal/proxycore/vless_codec.h"

namespace ormel::proxycore {

using base::Error;
using base::Result;
using detail::kNoThrow;
using detail::tcp;

namespace {

// Bounds the TCP dials of freedom and VLESS at ten seconds. The UDP path takes no dial timeout.
constexpr std::chrono::milliseconds kDialTimeout{10000};

// Keeps its own copy of the config but only a reference to the instance internals, which must
// therefore outlive each handler and its running Dispatch coroutines.
class BaseHandler : public OutboundHandler {
 public:
  BaseHandler(OutboundConfig cfg, Instance::Impl& impl) : cfg_(std::move(cfg)), impl_(impl) {}
  const std::string& Tag() const override { return cfg_.tag; }
  const OutboundConfig* Settings() const override { return &cfg_; }

 protected:
  OutboundConfig cfg_;
  Instance::Impl& impl_;
};

class Freedom final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  // Connects straight to the session's target and stays suspended until the relay ends. The
  // session is taken by value, which keeps dest valid across the suspensions.
  asio::awaitable<void> Dispatch(std::shared_ptr<Session> s, Link link) override {
    const Destination& dest = s->target;
    if (dest.network == Network::kUDP) {
      co_await dispatchUDP(dest, link);
      co_return;
    }
    impl_.log->Log(Severity::kInfo, fmt::format("transport/internet/tcp: dialing TCP to {}", dest.String()));
    auto ex = co_await asio::this_coro::executor;
    auto sock = co_await detail::Dial(ex, dest, impl_.dns, cfg_.sendThrough, kDialTimeout);
    if (!sock) {
      impl_.log->Log(Severity::kWarning,
                     fmt::format("proxy/freedom: failed to open connection to {} > {}", dest.String(), sock.error()));
      co_return;
    }
    // Nothing precedes the payload here, so the parser stays empty, unlike the one Vless passes.
    detail::HeaderParser noHeader;
    Error e = co_await detail::Relay(link, *sock, impl_.timeouts, noHeader);
    if (e) impl_.log->Log(Severity::kInfo, fmt::format("proxy/freedom: connection ends > {}", e));
  }

 private:
  // dest is a reference into the session. That holds because Dispatch awaits this coroutine while
  // it still owns the session pointer.
  asio::awaitable<void> dispatchUDP(const Destination& dest, Link link) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = co_await detail::DialUDP(ex, dest, impl_.dns, cfg_.sendThrough);
    if (!sock) {
      impl_.log->Log(Severity::kWarning,
                     fmt::format("proxy/freedom: failed to open connection to {} > {}", dest.String(), sock.error()));
      co_return;
    }
    Error e = co_await detail::RelayDatagrams(link, *sock, impl_.timeouts.connIdle);
    if (e) impl_.log->Log(Severity::kInfo, fmt::format("proxy/freedom: connection ends > {}", e));
  }
};

class Blackhole final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  // Never dials. With the response set to "http" the client first gets a bare 403, otherwise the
  // link is just closed.
  asio::awaitable<void> Dispatch(std::shared_ptr<Session> s, Link link) override {
    impl_.log->Log(Severity::kInfo, fmt::format("proxy/blackhole: dropping {}", s->target.String()));
    if (cfg_.blackholeResponse == "http") {
      static constexpr std::string_view k403 =
          "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\nContent-Length: 0\r\n\r\n";
      // The result is ignored because both ends are closed next, whether or not the client
      // received the reply.
      co_await link.writer->Write(asio::buffer(k403));
    }
    link.writer->Close();
    link.reader->Close();
  }
};

class DNSOut final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  asio::awaitable<void> Dispatch(std::shared_ptr<Session> s, Link link) override {
    impl_.log->Log(Severity::kInfo, fmt::format("proxy/dns: closing {}: DNS queries are not answered here", s->target.String()));
    link.writer->Close();
    link.reader->Close();
    // With no co_await in the body, this statement is what makes the function a coroutine.
    co_return;
  }
};

Destination serverDestination(const VlessServer& srv) {
  Destination d;
  d.port = srv.port;
  if (auto a = base::ParseAddr(srv.address); a && a->Zone().empty()) {
    d.ip = a->Unmap();
  } else {
    d.domain = base::ToLowerASCII(srv.address);
  }
  return d;
}

class Vless final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  // Dials the server, sends the request header, then relays. Only the first server and its first
  // user are used, and NewOutboundHandler has checked that both exist.
  asio::awaitable<void> Dispatch(std::shared_ptr<Session> s, Link link) override {
    const VlessServer& srv = cfg_.vnext.front();
    Destination server = serverDestination(srv);
    impl_.log->Log(Severity::kInfo, fmt::format("transport/internet/tcp: dialing TCP to {}", server.String()));
    auto ex = co_await asio::this_coro::executor;
    auto sock = co_await detail::Dial(ex, server, impl_.dns, cfg_.sendThrough, kDialTimeout);
    if (!sock) {
      impl_.log->Log(Severity::kWarning,
                     fmt::format("proxy/vless/outbound: failed to find an available destination > {}", sock.error()));
      co_return;
    }
    impl_.log->Log(Severity::kInfo,
                   fmt::format("proxy/vless/outbound: tunneling request to {} via {}", s->target.String(), server.String()));
    VlessRequest req;
    req.uuid = srv.users.front().uuid;
    // UDP rides the same stream, each datagram framed with its length.
    req.command = s->target.network == Network::kUDP ? kVlessCommandUDP : kVlessCommandTCP;
    // The header names the client's target, while the socket is connected to the server.
    req.target = s->target;
    auto header = EncodeVlessRequest(req);
    if (!header) {
      impl_.log->Log(Severity::kWarning, fmt::format("proxy/vless/outbound: failed to encode request header > {}", header.error()));
      co_return;
    }
    // The header must be written in full before Relay starts, or client bytes could precede it on
    // the stream. With kNoThrow a failure arrives in ec instead of as an exception.
    auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(*header), kNoThrow);
    if (ec) {
      impl_.log->Log(Severity::kWarning,
                     fmt::format("proxy/vless/outbound: failed to encode request header > {}", base::ToLowerASCII(ec.message())));
      co_return;
    }
    // The server's stream opens with a response header, so Relay is given this parser to handle it
    // ahead of the payload.
    detail::HeaderParser parseResponse = [](std::string_view d) { return DecodeVlessResponse(d); };
    Error e = co_await detail::Relay(link, *sock, impl_.timeouts, parseResponse);
    if (e) {
      // Header failures are told apart by the message text alone. If that wording changes where
      // the error is made, they are logged as ordinary connection ends at Info.
      bool header = e.Message().starts_with("failed to decode response header");
      impl_.log->Log(header ? Severity::kWarning : Severity::kInfo,
                     fmt::format("proxy/vless/outbound: {}{}", header ? "" : "connection ends > ", e));
    }
  }
};

}  // namespace

// Picks the handler by exact, case-sensitive protocol name and gives it a copy of cfg. An unknown
// name is an error, not a fallback to freedom.
Result<std::shared_ptr<OutboundHandler>> NewOutboundHandler(const OutboundConfig& cfg, Instance& inst) {
  Instance::Impl& impl = inst.Internal();
  if (cfg.protocol == "freedom") return std::make_shared<Freedom>(cfg, impl);
  if (cfg.protocol == "blackhole") return std::make_shared<Blackhole>(cfg, impl);
  if (cfg.protocol == "dns") return std::make_shared<DNSOut>(cfg, impl);
  if (cfg.protocol == "vless") {
    // Vless::Dispatch calls front() on both lists without a check, so empty ones must be refused
    // here.
    if (cfg.vnext.empty() || cfg.vnext.front().users.empty()) return base::Fail(base::errors::New("vless outbound without a server"));
    return std::make_shared<Vless>(cfg, impl);
  }
  return base::Fail(base::errors::New(fmt::format("unknown outbound protocol {}", base::Quote(cfg.protocol))));
}

}  // namespace ormel::proxycore
