#pragma once
// Internal: the threads, the socket streams and the relay that the inbounds and outbounds
// share. Each connection lives on one io_context (one thread), so its two directions and its
// timers never race.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "internal/proxycore/core.h"

namespace ormel::proxycore::detail {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
inline constexpr size_t kRelayBuffer = 128 * 1024;

class IoPool {
 public:
  explicit IoPool(int threads);
  ~IoPool();
  asio::io_context& Next();
  asio::io_context& First() { return *ctx_[0]; }
  void Run();
  // Stops and joins the threads; pending work is dropped (and destroyed with the pool).
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> ctx_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
  std::mutex mu_;
};

// The client side of a connection as a link: reads (after any bytes taken during the
// handshake) and writes on the accepted socket.
class SocketStream final : public Reader, public Writer {
 public:
  explicit SocketStream(tcp::socket s) : sock_(std::move(s)) {}
  tcp::socket& Socket() { return sock_; }
  void Prepend(std::string bytes) { pending_ = std::move(bytes); pendingPos_ = 0; }
  // Whether bytes taken during the handshake are still to be read.
  bool HasPending() const { return pendingPos_ < pending_.size(); }

  asio::awaitable<IOResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override;
  void CloseWrite() override;
  void Close() override;

 private:
  tcp::socket sock_;
  std::string pending_;
  size_t pendingPos_ = 0;
};

// The policy values a relay needs.
struct Timeouts {
  std::chrono::milliseconds handshake{4000};
  std::chrono::milliseconds connIdle{300000};
  std::chrono::milliseconds uplinkOnly{2000};
  std::chrono::milliseconds downlinkOnly{5000};
};

// Logging through the instance's handler, filtered by the document's level.
class Logger {
 public:
  Logger(std::shared_ptr<LogHandler> h, std::string level, bool access);
  bool Enabled(Severity s) const { return h_ && static_cast<int>(s) <= max_ && s != Severity::kUnknown; }
  void Log(Severity s, std::string content) const;
  void Access(AccessMessage m) const;

 private:
  std::shared_ptr<LogHandler> h_;
  int max_ = 0;
  bool access_ = true;
};

// Reads from the link and writes to the socket, and back, until both directions end. When one
// direction ends, the other is given uplinkOnly/downlinkOnly of idleness; a reset ends both.
// A direction between two sockets (past any response header) that fills a whole read, a
// stream, moves its bytes on through a pipe of its own with splice, without copying them
// through this process.
// onFirstDown, when set, parses the first bytes from the server (the VLESS response header): it returns
// the number of header bytes to drop, 0 to wait for more, or an error that ends the relay.
using HeaderParser = std::function<base::Result<size_t>(std::string_view)>;
// Callers pass named values: g++ 12 mishandles temporaries inside co_await expressions.
asio::awaitable<base::Error> Relay(Link link, tcp::socket& remote, const Timeouts& t, HeaderParser onFirstDown);

// Connects to dest (resolving a domain through dns), from sendThrough when set. Errors read
// like "dial tcp 127.0.0.1:9: connect: connection refused".
asio::awaitable<base::Result<tcp::socket>> Dial(asio::any_io_executor ex, const Destination& dest, DNSClient& dns,
                                                const std::string& sendThrough, std::chrono::milliseconds timeout);

asio::awaitable<void> Sleep(std::chrono::milliseconds d);

// UDP datagrams carried on a stream, as VLESS does: each one a 2-byte big-endian length and
// its bytes, so that none is ever merged with another or split.
inline constexpr size_t kMaxDatagram = 65535;
std::string FramePacket(std::string_view datagram);
class PacketDeframer {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole datagram, or false while its bytes are still to come.
  bool Next(std::string& out);

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// Sends each datagram framed on the link's reader by remote (a connected socket), and frames
// each datagram remote receives on the link's writer; until the reader ends, a write fails, or
// idle passes with no datagram either way.
asio::awaitable<base::Error> RelayDatagrams(Link link, udp::socket& remote, std::chrono::milliseconds idle);

// A UDP socket connected to dest (resolving a domain through dns), from sendThrough when set.
asio::awaitable<base::Result<udp::socket>> DialUDP(asio::any_io_executor ex, const Destination& dest, DNSClient& dns,
                                                   const std::string& sendThrough);

std::string EndpointString(const tcp::endpoint& ep);
Destination ToDestination(const tcp::endpoint& ep);
base::Addr ToAddr(const asio::ip::address& a);
asio::ip::address FromAddr(const base::Addr& a);

}  // namespace ormel::proxycore::detail
