#pragma once
// A proxied connection as the outbounds see it: where it came from and where it goes (the
// session), and the two directions towards the client (the link). An outbound reads the
// client's bytes from the link's reader and writes what the server sends to its writer.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "internal/base/netaddr.h"
#include "internal/proxycore/stats.h"

namespace ormel::proxycore {

enum class Network { kTCP, kUDP };

// A target or source: a domain name or an IP address, and a port.
struct Destination {
  Network network = Network::kTCP;
  std::string domain;  // empty when the target is an address
  base::Addr ip;
  uint16_t port = 0;

  bool IsDomain() const { return !domain.empty(); }
  // "example.com" or "192.0.2.1" / "2001:db8::1"
  std::string Host() const;
  // "tcp:example.com:443", "tcp:[2001:db8::1]:443"
  std::string String() const;
};

struct OutboundHop {
  std::string tag;
  Destination target;
};

// The connection's context: which inbound accepted it and the outbounds it passed, each with
// the target it was given.
struct Session {
  std::string inboundTag;
  Destination source;
  Destination local;  // the inbound's own address
  Destination target;
  std::string user;
  std::vector<OutboundHop> outbounds;
};

struct IOResult {
  std::error_code ec;  // asio::error::eof at the end of the stream
  size_t n = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual asio::awaitable<IOResult> ReadSome(asio::mutable_buffer buf) = 0;
  // Ends pending and later reads.
  virtual void Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf.
  virtual asio::awaitable<std::error_code> Write(asio::const_buffer buf) = 0;
  // Signals the end of the stream to the other side (half close).
  virtual void CloseWrite() = 0;
  virtual void Close() = 0;
};

struct Link {
  std::shared_ptr<Reader> reader;
  std::shared_ptr<Writer> writer;
};

// A writer that adds every written byte count to a counter. The core wraps a link's writer in
// one for the downlink counter of the outbound it dispatches to.
class SizeCountingWriter final : public Writer {
 public:
  SizeCountingWriter(std::shared_ptr<Writer> inner, std::shared_ptr<Counter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override;
  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  const std::shared_ptr<Writer>& Inner() const { return inner_; }
  const std::shared_ptr<Counter>& GetCounter() const { return counter_; }

 private:
  std::shared_ptr<Writer> inner_;
  std::shared_ptr<Counter> counter_;
};

class SizeCountingReader final : public Reader {
 public:
  SizeCountingReader(std::shared_ptr<Reader> inner, std::shared_ptr<Counter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  asio::awaitable<IOResult> ReadSome(asio::mutable_buffer buf) override;
  void Close() override { inner_->Close(); }
  const std::shared_ptr<Reader>& Inner() const { return inner_; }
  const std::shared_ptr<Counter>& GetCounter() const { return counter_; }

 private:
  std::shared_ptr<Reader> inner_;
  std::shared_ptr<Counter> counter_;
};

}  // namespace ormel::proxycore
