// The SOCKS5 and HTTP inbounds: the handshake under the policy's time limit, then the
// dispatcher carries the connection.

#include <deque>

#include "internal/base/text.h"
#include "internal/proxycore/instance_impl.h"

namespace ormel::proxycore::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

// The limit is tested before each read, so the buffer can pass it by one chunk of up to 4096
// bytes. Body bytes that came with the header count towards it too.
constexpr size_t kMaxHTTPHeader = 64 * 1024;
// The longest host a target may name: what a SOCKS request and the VLESS header can carry,
// and past any name the DNS can hold.
constexpr size_t kMaxHostBytes = 255;

// Reads until buf holds at least n bytes.
asio::awaitable<bool> fill(tcp::socket& s, std::string& buf, size_t n) {
  // May leave more than n bytes in buf, since a read takes whatever has arrived, up to 1024 bytes.
  // Callers must treat the surplus as the start of what follows. If buf already holds n bytes,
  // nothing is read.
  char chunk[1024];
  while (buf.size() < n) {
    auto [ec, got] = co_await s.async_read_some(asio::buffer(chunk), kNoThrow);
    buf.append(chunk, got);
    // Bytes delivered before the error still count, so a client that sends its last field and
    // closes is not refused here.
    if (ec) co_return buf.size() >= n;
  }
  co_return true;
}

asio::awaitable<void> writeAll(tcp::socket& s, std::string_view data) {
  // The write's result is dropped, so callers learn of a broken connection only from a later read.
  // The buffer does not own the data: whatever data points to must live until the await ends.
  co_await asio::async_write(s, asio::buffer(data), kNoThrow);
}

std::shared_ptr<Session> newSession(tcp::socket& s, const InboundConfig& cfg) {
  auto session = std::make_shared<Session>();
  session->inboundTag = cfg.tag;
  // An endpoint lookup fails if the peer has already gone; the field then keeps its default and
  // the session goes on.
  std::error_code ec;
  auto remote = s.remote_endpoint(ec);
  if (!ec) session->source = ToDestination(remote);
  auto local = s.local_endpoint(ec);
  if (!ec) session->local = ToDestination(local);
  return session;
}

void rejected(Instance::Impl& impl, const Session& s, std::string reason) {
  // The empty fields are the target and the route, which an accepted connection fills in from the
  // dispatcher.
  impl.log->Access(AccessMessage{s.source.String(), "", "rejected", std::move(reason), ""});
}

Destination hostPort(std::string host, uint16_t port) {
  Destination d;
  d.port = port;
  // A literal address goes into ip, so that it is handled as an address even when the client sent
  // it as a name, and an IPv4-mapped IPv6 address becomes plain IPv4. A literal with a zone stays
  // in domain as text. Names are lowercased so that case makes no difference later.
  if (auto a = base::ParseAddr(host); a && a->Zone().empty()) {
    d.ip = a->Unmap();
  } else {
    d.domain = base::ToLowerASCII(host);
  }
  return d;
}

// SOCKS5, no authentication, CONNECT, and UDP ASSOCIATE where the inbound allows UDP (its
// target then has the UDP network, and the reply is left to the association). A reply code
// other than 0 ends the connection.
asio::awaitable<bool> socksHandshake(SocketStream& st, Session& s, const InboundConfig& cfg, Instance::Impl& impl) {
  tcp::socket& sock = st.Socket();
  std::string buf;
  // Indexes the current contents of buf, so offsets change meaning after the erase below. Each use
  // must come after a fill that covers the index.
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(buf[i]); };
  if (!co_await fill(sock, buf, 2)) co_return false;
  if (u8(0) != 5) {
    rejected(impl, s, fmt::format("proxy/socks: unknown Socks version: {}", u8(0)));
    co_return false;
  }
  // One byte, so at most 255 methods. With 0 the loop finds nothing and the client is refused like
  // one that offers only other methods.
  size_t nmethods = u8(1);
  if (!co_await fill(sock, buf, 2 + nmethods)) co_return false;
  bool noauth = false;
  for (size_t i = 0; i < nmethods; ++i) noauth = noauth || u8(2 + i) == 0;
  if (!noauth) {
    std::string refuse("\x05\xff", 2);
    co_await writeAll(sock, refuse);
    rejected(impl, s, "proxy/socks: no acceptable authentication method");
    co_return false;
  }
  // The length is given because the text holds a zero byte; without it the string would end after
  // the first byte.
  std::string accept("\x05\x00", 2);
  co_await writeAll(sock, accept);
  // Drops only the greeting, so the request starts at index 0. Bytes a client sent ahead of the
  // answer stay in buf and are used by the next fill.
  buf.erase(0, 2 + nmethods);
  if (!co_await fill(sock, buf, 4)) co_return false;
  // Sends a reply with the given code and an all-zero IPv4 address and port. Only byte 1 varies,
  // and the reply has a fixed length of 10 bytes.
  auto reply = [&](uint8_t code) -> asio::awaitable<void> {
    std::string r("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    r[1] = static_cast<char>(code);
    co_await writeAll(sock, r);
  };
  if (u8(0) != 5) {
    rejected(impl, s, fmt::format("proxy/socks: unknown Socks version: {}", u8(0)));
    co_return false;
  }
  uint8_t cmd = u8(1), atyp = u8(3);
  // Both refusals of a command answer with code 7, command not supported; they are kept apart so
  // that the log tells a disabled feature from an unknown command.
  if (cmd == 3 && !cfg.socksUDP) {
    co_await reply(7);
    rejected(impl, s, "proxy/socks: UDP is not enabled on this inbound");
    co_return false;
  }
  if (cmd != 1 && cmd != 3) {
    co_await reply(7);
    rejected(impl, s, fmt::format("proxy/socks: unsupported command: {}", cmd));
    co_return false;
  }
  // Length of the whole request, counted from its first byte: 4 fixed bytes, the address, 2 for
  // the port. That gives 10 for IPv4 and 22 for IPv6. A domain has a length byte in front, so an
  // 11-byte name needs 5 + 11 + 2 = 18.
  size_t need;
  if (atyp == 1) {
    need = 4 + 4 + 2;
  } else if (atyp == 4) {
    need = 4 + 16 + 2;
  } else if (atyp == 3) {
    // The length of a domain is the fifth byte, so it has to be read before need can be known.
    // Being one byte, it also keeps the name within kMaxHostBytes.
    if (!co_await fill(sock, buf, 5)) co_return false;
    if (u8(4) == 0) {
      co_await reply(1);
      rejected(impl, s, "proxy/socks: empty domain");
      co_return false;
    }
    need = 5 + u8(4) + 2;
  } else {
    co_await reply(8);
    rejected(impl, s, fmt::format("proxy/socks: unknown address type: {}", atyp));
    co_return false;
  }
  if (!co_await fill(sock, buf, need)) co_return false;
  Destination d;
  if (atyp == 1) {
    std::array<uint8_t, 4> b;
    for (int i = 0; i < 4; ++i) b[i] = u8(4 + i);
    d.ip = base::Addr::From4(b);
  } else if (atyp == 4) {
    std::array<uint8_t, 16> b;
    for (int i = 0; i < 16; ++i) b[i] = u8(4 + i);
    d.ip = base::Addr::From16(b).Unmap();
  } else {
    // The port passed here is a placeholder, as the common code below sets it for each address
    // type.
    d = hostPort(buf.substr(5, u8(4)), 0);
  }
  // The port is the last two bytes of the request, high byte first: 0x01 0xBB gives 443.
  d.port = static_cast<uint16_t>((u8(need - 2) << 8) | u8(need - 1));
  s.target = d;
  // For UDP the address in the request plays no further part: serve looks only at the network, and
  // each datagram names its own destination.
  if (cmd == 3) {
    s.target.network = Network::kUDP;
    co_return true;
  }
  // Success is answered before an outbound is picked. If none can be found, the client sees the
  // connection close and not an error code.
  co_await reply(0);
  // A client may send payload right behind its request. Those bytes are already out of the socket,
  // so they go back to the stream or the relay would miss them.
  if (buf.size() > need) st.Prepend(buf.substr(need));
  co_return true;
}

std::string badRequest(std::string_view status) {
  return fmt::format("HTTP/1.1 {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status);
}

// Answers and then reads what the client still sends, so that closing does not reset the
// connection and destroy the answer; the handshake time limit bounds the wait.
asio::awaitable<void> refuse(tcp::socket& sock, std::string_view status) {
  // A named local, because writeAll keeps only a view of it across the await.
  std::string answer = badRequest(status);
  co_await writeAll(sock, answer);
  std::error_code ec;
  // Ends the sending side only, so the client sees the end of the answer while its own data can
  // still be read.
  sock.shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  // Stops at the client's end of stream, at an error, or once 1 MiB has been thrown away, so that
  // a client that keeps sending cannot hold the connection for the full time limit at high rate.
  for (size_t total = 0; total < 1024 * 1024;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), kNoThrow);
    total += n;
    if (rec) break;
  }
}

// Splits "host:port". A defPort of 0 means the port is mandatory: "name" alone fails for CONNECT
// but gives port 80 for a plain request, and so does "name:" with nothing after the colon. On
// failure host and port are left untouched.
bool splitAuthority(std::string_view auth, uint16_t defPort, std::string& host, uint16_t& port) {
  std::string h, p;
  if (auto hp = base::SplitHostPort(auth)) {
    h = hp->first;
    p = hp->second;
  } else {
    // Text that does not split and still has a colon is malformed, not a host without a port.
    if (defPort == 0 || auth.empty() || auth.find(':') != std::string_view::npos) return false;
    h = std::string(auth);
  }
  if (h.empty()) return false;
  if (p.empty()) {
    if (defPort == 0) return false;
    port = defPort;
  } else {
    // Digits only, and no more than five, so stoi can neither throw nor overflow; signs and spaces
    // are refused as well. 99999 passes here and fails the range check below.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    int v = std::stoi(p);
    if (v < 1 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
  }
  host = h;
  return true;
}

// HTTP CONNECT, or one plain request with an absolute URI, forwarded in origin form with
// "Connection: close" so that the relay may carry the rest raw.
asio::awaitable<bool> httpHandshake(SocketStream& st, Session& s, const InboundConfig&, Instance::Impl& impl) {
  tcp::socket& sock = st.Socket();
  std::string buf;
  size_t end = std::string::npos;
  char chunk[4096];
  while (end == std::string::npos) {
    if (buf.size() > kMaxHTTPHeader) {
      co_await refuse(sock, "431 Request Header Fields Too Large");
      rejected(impl, s, "proxy/http: request header too large");
      co_return false;
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), kNoThrow);
    // The blank line can be split between two reads, so the search starts three bytes before the
    // new data: "\r\n\r" may be waiting for its "\n". Starting there also avoids scanning the
    // whole buffer again on each read.
    size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.append(chunk, n);
    end = buf.find("\r\n\r\n", from);
    // If the last read brought both an error and the end of the header, the request is still
    // handled.
    if (ec && end == std::string::npos) co_return false;
  }
  std::string head = buf.substr(0, end);
  // What came after the blank line: the first tunnel bytes for CONNECT, or the start of a request
  // body. It has left the socket, so both paths below must pass it on.
  std::string rest = buf.substr(end + 4);
  std::vector<std::string> lines = base::Split(head, "\r\n");
  std::vector<std::string> parts = base::Split(lines[0], " ");
  // The split is strict: a doubled space makes an extra, empty part, and the request is refused.
  if (parts.size() != 3 || parts[0].empty() || !parts[2].starts_with("HTTP/")) {
    co_await refuse(sock, "400 Bad Request");
    rejected(impl, s, "proxy/http: malformed request line");
    co_return false;
  }
  const std::string& method = parts[0];
  std::string host;
  uint16_t port = 0;
  if (method == "CONNECT") {
    if (!splitAuthority(parts[1], 0, host, port)) {
      co_await refuse(sock, "400 Bad Request");
      rejected(impl, s, "proxy/http: malformed CONNECT target");
      co_return false;
    }
    // The host came from free text of up to the header limit, so unlike a SOCKS name it needs an
    // explicit length check.
    if (host.size() > kMaxHostBytes) {
      co_await refuse(sock, "400 Bad Request");
      rejected(impl, s, fmt::format("proxy/http: host name longer than {} bytes", kMaxHostBytes));
      co_return false;
    }
    s.target = hostPort(host, port);
    // As with SOCKS, success is answered before the dispatcher runs. The tunnel's early bytes are
    // then put back for the relay to read first.
    co_await writeAll(sock, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (!rest.empty()) st.Prepend(std::move(rest));
    co_return true;
  }
  // A view into parts[1], as is authority below, so parts must stay unchanged until the end.
  std::string_view uri = parts[1];
  if (!base::HasPrefixFold(uri, "http://")) {
    co_await refuse(sock, "400 Bad Request");
    rejected(impl, s, "proxy/http: not an absolute http URI");
    co_return false;
  }
  uri.remove_prefix(7);
  size_t slash = uri.find_first_of("/?");
  std::string_view authority = uri.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(uri.substr(slash));
  if (path.starts_with("?")) path.insert(0, "/");
  // Removes user and password: "user:pw@name:8080" becomes "name:8080". The last @ is used, so one
  // inside the password does no harm. This also keeps them out of a Host line made below.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!splitAuthority(authority, 80, host, port)) {
    co_await refuse(sock, "400 Bad Request");
    rejected(impl, s, "proxy/http: malformed host");
    co_return false;
  }
  if (host.size() > kMaxHostBytes) {
    co_await refuse(sock, "400 Bad Request");
    rejected(impl, s, fmt::format("proxy/http: host name longer than {} bytes", kMaxHostBytes));
    co_return false;
  }
  std::string out = fmt::format("{} {} {}\r\n", method, path, parts[2]);
  bool hasHost = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    auto colon = l.find(':');
    // Only the copy used for comparison is trimmed and lowercased; the line is forwarded as the
    // client wrote it. A line without a colon counts as a name in full and is forwarded too.
    std::string name = base::ToLowerASCII(base::TrimSpace(l.substr(0, colon)));
    // These lines concern the hop between client and proxy. Proxy credentials must not reach the
    // origin server, and the client's own connection wishes would contradict the "Connection:
    // close" added below.
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive") continue;
    hasHost = hasHost || name == "host";
    out.append(l).append("\r\n");
  }
  // Uses the authority as written, so a port other than the default stays in the Host line.
  if (!hasHost) out.append(fmt::format("Host: {}\r\n", std::string(authority)));
  out.append("Connection: close\r\n\r\n");
  out.append(rest);
  s.target = hostPort(host, port);
  // Nothing is answered here. The rewritten request goes back into the stream as if the client had
  // sent it, and the server's response is the client's first answer.
  st.Prepend(std::move(out));
  co_return true;
}

using Handshake = asio::awaitable<bool> (*)(SocketStream&, Session&, const InboundConfig&, Instance::Impl&);

// A SOCKS5 UDP ASSOCIATE header: RSV(2) FRAG(1) ATYP(1) address port, then the datagram.
// The header's length, or 0 for one this inbound does not take (fragments among them).
size_t parseUDPHeader(std::string_view p, Destination& d) {
  // The four fixed bytes must be there before the address type can be read. A nonzero third byte
  // marks a fragment.
  if (p.size() < 4 || p[2] != 0) return 0;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  // Offset of the port, which follows the address: 8 for IPv4, 20 for IPv6, 5 plus the name's
  // length for a domain. The header ends two bytes later, so an IPv4 header is 10 bytes long. Each
  // branch checks that length first; a datagram with an empty payload is still accepted.
  size_t at;
  if (u8(3) == 1) {
    if (p.size() < 10) return 0;
    std::array<uint8_t, 4> b;
    for (int i = 0; i < 4; ++i) b[i] = u8(4 + i);
    d.ip = base::Addr::From4(b);
    at = 8;
  } else if (u8(3) == 4) {
    if (p.size() < 22) return 0;
    std::array<uint8_t, 16> b;
    for (int i = 0; i < 16; ++i) b[i] = u8(4 + i);
    d.ip = base::Addr::From16(b).Unmap();
    at = 20;
  } else if (u8(3) == 3) {
    if (p.size() < 5 || u8(4) == 0 || p.size() < 5 + size_t(u8(4)) + 2) return 0;
    d = hostPort(std::string(p.substr(5, u8(4))), 0);
    at = 5 + u8(4);
  } else {
    return 0;
  }
  d.port = static_cast<uint16_t>(u8(at) << 8 | u8(at + 1));
  d.network = Network::kUDP;
  return at + 2;
}

std::string udpHeader(const Destination& from) {
  // Three zero bytes for the reserved field and the fragment number. The explicit length is
  // needed, as the literal would otherwise count as empty.
  std::string h("\x00\x00\x00", 3);
  if (from.IsDomain()) {
    h.push_back(3);
    // The length must fit one byte. Names that reach this point were parsed from a client's
    // header, whose length field has the same bound.
    h.push_back(static_cast<char>(from.domain.size()));
    h.append(from.domain);
  } else if (from.ip.Is4()) {
    h.push_back(1);
    auto b = from.ip.As4();
    h.append(reinterpret_cast<const char*>(b.data()), 4);
  } else {
    h.push_back(4);
    auto b = from.ip.As16();
    h.append(reinterpret_cast<const char*>(b.data()), 16);
  }
  h.push_back(static_cast<char>(from.port >> 8));
  h.push_back(static_cast<char>(from.port & 0xff));
  return h;
}

// Destinations one association carries at once, datagrams waiting for each, and how long one
// without a datagram either way is kept.
constexpr size_t kMaxUDPDestinations = 256;
constexpr size_t kUDPQueue = 64;
// Idle pairs are looked for every 5 seconds, so one may last about 65 seconds.
constexpr auto kUDPIdle = std::chrono::seconds(60);

class DatagramPair;

// The state shared by serveUDP and the carriers it starts. There is no lock: the carriers are
// spawned on the control connection's executor, where serveUDP also works. Carriers hold it by
// shared pointer and can outlast serveUDP, so the socket may already be closed when they use it.
struct Association {
  explicit Association(asio::any_io_executor ex) : sock(ex) {}
  udp::socket sock;
  std::optional<udp::endpoint> client;
  std::map<std::string, std::shared_ptr<DatagramPair>> pairs;  // by destination

  void SendToClient(const Destination& from, std::string_view datagram) {
    // Before the first datagram there is no address to answer to, and after the association ends
    // there is no socket; the datagram is dropped in both cases.
    if (!client || !sock.is_open()) return;
    std::string out = udpHeader(from);
    out.append(datagram);
    std::error_code ec;
    sock.send_to(asio::buffer(out), *client, 0, ec);
  }
};

// The client's datagrams to one destination as the link an outbound carries: framed on the
// reader, and each framed datagram written back sent to the client from that destination. A
// full queue drops the datagram.
class DatagramPair final : public Reader, public Writer {
 public:
  // The timer serves as a wake-up signal: it is set to a time that never comes, and cancelling it
  // wakes the reader.
  DatagramPair(const std::shared_ptr<Association>& a, Destination d, asio::any_io_executor ex)
      : assoc_(a), dest_(std::move(d)), signal_(ex, Clock::time_point::max()) {}

  bool Push(std::string_view datagram) {
    if (closed_ || queue_.size() >= kUDPQueue) return false;
    // Framing keeps datagram boundaries, which the byte stream of a link would otherwise lose.
    queue_.push_back(FramePacket(datagram));
    last = Clock::now();
    // Wakes a waiting ReadSome. If none waits this does nothing, and the next ReadSome finds the
    // queue filled.
    signal_.cancel();
    return true;
  }

  asio::awaitable<IOResult> ReadSome(asio::mutable_buffer buf) override {
    while (queue_.empty() && !closed_) {
      // Setting the expiry cancels any wait already pending, so a pair can have only one reader at
      // a time.
      signal_.expires_at(Clock::time_point::max());
      co_await signal_.async_wait(kNoThrow);
    }
    // Reached only when closed. Datagrams queued before Close are still handed out, and the end of
    // stream comes after them.
    if (queue_.empty()) co_return IOResult{asio::error::eof, 0};
    std::string& front = queue_.front();
    // A read never crosses into the next frame. A small buffer takes a frame in pieces, with pos_
    // marking the progress: a 1000-byte frame read 400 bytes at a time gives 400, 400 and 200.
    size_t n = std::min(buf.size(), front.size() - pos_);
    std::memcpy(buf.data(), front.data() + pos_, n);
    pos_ += n;
    if (pos_ == front.size()) {
      queue_.pop_front();
      pos_ = 0;
    }
    co_return IOResult{{}, n};
  }

  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    // Writes need not match datagrams. The deframer keeps an incomplete frame until later writes
    // finish it, and one write may complete several.
    back_.Feed(std::string_view(static_cast<const char*>(buf.data()), buf.size()));
    std::string d;
    while (back_.Next(d)) {
      last = Clock::now();
      // If the association has gone the datagram is dropped and the write still succeeds.
      if (auto a = assoc_.lock()) a->SendToClient(dest_, d);
    }
    co_return std::error_code{};
  }
  // A datagram exchange has no half-close, so replies may still come after the outbound finishes
  // writing.
  void CloseWrite() override {}
  void Close() override {
    closed_ = true;
    signal_.cancel();
  }

  Clock::time_point last = Clock::now();

 private:
  std::weak_ptr<Association> assoc_;  // the association holds its pairs
  Destination dest_;
  asio::steady_timer signal_;
  std::deque<std::string> queue_;
  size_t pos_ = 0;
  PacketDeframer back_;
  bool closed_ = false;
};

// One destination's datagrams through the outbound the rules pick. When that ends (the
// outbound failed or went idle), the next datagram to the destination starts afresh.
asio::awaitable<void> carryPair(Instance::Impl& impl, std::shared_ptr<Association> assoc, std::string key,
                                std::shared_ptr<DatagramPair> pair, std::shared_ptr<Session> session) {
  Link link{pair, pair};
  co_await impl.dispatcher.Dispatch(session, link);
  pair->Close();
  // The pointer is compared as well as the key. The sweep may have removed this pair already and a
  // new datagram may have put a fresh one under the same key, which must stay.
  if (auto it = assoc->pairs.find(key); it != assoc->pairs.end() && it->second == pair) assoc->pairs.erase(it);
}

// The UDP side of an association: one socket beside the control connection, which the
// association lives as long as. Datagrams come only from the control connection's address,
// and from the first port it sends from.
asio::awaitable<void> serveUDP(SocketStream& st, std::shared_ptr<Session> session, Instance::Impl& impl) {
  tcp::socket& ctl = st.Socket();
  auto ex = ctl.get_executor();
  auto assoc = std::make_shared<Association>(ex);
  std::error_code ec;
  const auto local = ctl.local_endpoint(ec);
  const auto peer = ctl.remote_endpoint(ec);
  if (!ec) {
    assoc->sock.open(local.protocol() == tcp::v4() ? udp::v4() : udp::v6(), ec);
    // Port 0 lets the system choose. The address is the one the client already reaches the control
    // connection on, so it can be reached for UDP too.
    if (!ec) assoc->sock.bind(udp::endpoint(local.address(), 0), ec);
  }
  std::string r("\x05\x00\x00", 3);
  if (ec) {
    r[1] = 1;
    r.append("\x01\x00\x00\x00\x00\x00\x00", 7);
    co_await writeAll(ctl, r);
    impl.log->Log(Severity::kWarning, fmt::format("proxy/socks: failed to open a UDP socket > {}", ec.message()));
    co_return;
  }
  const auto bound = assoc->sock.local_endpoint(ec);
  // udpHeader writes address type, address and port just as a reply does; dropping its first 3
  // bytes leaves what follows the reply's own first 3.
  r.append(udpHeader(ToDestination(tcp::endpoint(bound.address(), bound.port()))).substr(3));
  co_await writeAll(ctl, r);
  auto& pairs = assoc->pairs;

  // What the client sends on the control connection is thrown away; only its end matters, as that
  // finishes the association.
  auto control = [&]() -> asio::awaitable<void> {
    char sink[512];
    for (;;) {
      auto [rec, n] = co_await ctl.async_read_some(asio::buffer(sink), kNoThrow);
      if (rec) co_return;
    }
  };
  auto receive = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kMaxDatagram);
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await assoc->sock.async_receive_from(asio::buffer(buf), from, kNoThrow);
      // A refusal reports on a datagram sent earlier, not on the socket itself, so receiving goes
      // on.
      if (rec == asio::error::connection_refused) continue;
      if (rec) co_return;
      if (from.address() != peer.address() || (assoc->client && *assoc->client != from)) continue;
      assoc->client = from;
      Destination d;
      std::string_view p(buf.data(), n);
      size_t h = parseUDPHeader(p, d);
      if (h == 0) continue;
      auto key = d.String();
      if (auto it = pairs.find(key); it != pairs.end()) {
        it->second->Push(p.substr(h));
        continue;
      }
      if (pairs.size() >= kMaxUDPDestinations) continue;
      auto pair = std::make_shared<DatagramPair>(assoc, d, ex);
      pairs.emplace(key, pair);
      // Queued before the carrier starts: it may run at once and, if its outbound fails there,
      // take the pair out of the map before this loop goes on.
      pair->Push(p.substr(h));
      // Each destination gets its own copy, because the target differs and the dispatcher adds its
      // hop to the session.
      auto ps = std::make_shared<Session>(*session);
      ps->target = d;
      asio::co_spawn(ex, carryPair(impl, assoc, key, pair, ps), asio::detached);
    }
  };
  auto sweep = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await Sleep(std::chrono::seconds(5));
      const auto now = Clock::now();
      for (auto it = pairs.begin(); it != pairs.end();) {
        if (now - it->second->last < kUDPIdle) {
          ++it;
          continue;
        }
        // Closing ends the pair's reader, which tells the outbound to finish. The carrier then
        // finds its key gone and leaves the map alone.
        it->second->Close();
        it = pairs.erase(it);
      }
    }
  };
  // The first to return cancels the other two. The lambdas capture locals by reference, which
  // holds because they are awaited here and not spawned.
  co_await (control() || receive() || sweep());
  // Carriers run detached and would wait on their readers for good, so each pair is closed before
  // the map lets go of it.
  for (auto& [k, p] : pairs) p->Close();
  pairs.clear();
  assoc->sock.close(ec);
}

asio::awaitable<void> serve(tcp::socket sock, const InboundConfig& cfg, Instance::Impl& impl, Handshake hs) {
  // Shared, because both halves of the link refer to the same stream. From here the socket is
  // reached through the stream, as sock has been moved from.
  auto stream = std::make_shared<SocketStream>(std::move(sock));
  auto session = newSession(stream->Socket(), cfg);
  asio::steady_timer timer(stream->Socket().get_executor(), impl.timeouts.handshake);
  // Whichever finishes first cancels the other, so index 1 means the timer won and the handshake's
  // pending read was dropped. Once the handshake is done the limit no longer applies.
  auto r = co_await (hs(*stream, *session, cfg, impl) || timer.async_wait(kNoThrow));
  if (r.index() == 1) {
    impl.log->Log(Severity::kInfo, fmt::format("proxy/{}: handshake from {} timed out", cfg.protocol, session->source.String()));
    co_return;
  }
  // The handshake has already sent any answer; leaving drops the stream.
  if (!std::get<0>(r)) co_return;
  if (session->target.network == Network::kUDP) {
    co_await serveUDP(*stream, session, impl);
    co_return;
  }
  // Named, not a temporary: g++ 12 destroys some temporaries of a co_await expression twice.
  Link link{stream, stream};
  co_await impl.dispatcher.Dispatch(session, link);
}

}  // namespace

asio::awaitable<void> ServeSocks(tcp::socket s, const InboundConfig& cfg, Instance::Impl& impl) {
  co_await serve(std::move(s), cfg, impl, &socksHandshake);
}

asio::awaitable<void> ServeHTTP(tcp::socket s, const InboundConfig& cfg, Instance::Impl& impl) {
  co_await serve(std::move(s), cfg, impl, &httpHandshake);
}

}  // namespace ormel::proxycore::detail
