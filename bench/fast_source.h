#pragma once
// A multi-threaded loopback source for the benchmarks: each connection sends an 8-byte
// big-endian count N and gets N bytes back out of a fixed buffer, then a half close.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <string>
#include <thread>
#include <vector>

#include "internal/proxycore/testing/support.h"

namespace ormel::bench {

// Downloads n bytes from a source at target through the SOCKS5 inbound at socks; true when
// all arrived.
inline bool Fetch(uint16_t socks, const std::string& host, uint16_t target, uint64_t n, std::vector<char>& buf) {
  proxycore::testing::Sock s = proxycore::testing::SocksConnect(socks, host, target);
  if (!s.Ok() || !s.Write(proxycore::testing::SourceServer::Request(n))) return false;
  s.ShutdownWrite();  // nothing more to send, as a client of a one-shot request does
  uint64_t got = 0;
  for (;;) {
    ssize_t r = ::recv(s.Fd(), buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  return got == n;
}

class FastSource {
 public:
  FastSource() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), block_(256 * 1024, 'x') {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~FastSource() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return port_; }

 private:
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    char head[8];
    auto tok = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), tok);
    if (ec) co_return;
    uint64_t want = 0;
    for (int i = 0; i < 8; ++i) want = (want << 8) | static_cast<uint8_t>(head[i]);
    while (want > 0) {
      size_t chunk = std::min<uint64_t>(want, block_.size());
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(block_.data(), chunk), tok);
      if (wec) co_return;
      want -= chunk;
    }
    std::error_code e;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, e);
    char sink[512];
    for (;;) {
      auto [rec, r] = co_await s.async_read_some(asio::buffer(sink), tok);
      if (rec) break;
    }
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      s.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string block_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace ormel::bench
