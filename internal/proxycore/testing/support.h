#pragma once
// Fixtures of the core's tests: loopback servers (a byte source, a UDP echo and an HTTP
// server), a raw SOCKS5 client for streams and for datagrams, small geo files and a log handler that keeps what it gets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/testing/listen.h"
#include "internal/proxycore/core.h"
#include "internal/proxycore/geodata.h"

namespace ormel::proxycore::testing {

// Deterministic payload bytes.
inline std::string Pattern(size_t n, size_t offset = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + offset) * 131 + 7) & 0xff);
  return s;
}

// A blocking loopback socket with a receive limit, so that a broken test fails instead of
// hanging.
class Sock {
 public:
  Sock() = default;
  explicit Sock(int fd) : fd_(fd) {}
  Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Sock& operator=(Sock&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Sock() { Close(); }
  static Sock Connect(uint16_t port, const char* ip = "127.0.0.1", int timeoutMs = 5000) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Sock();
    }
    return Sock(fd);
  }
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool Write(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads exactly n bytes (fewer at EOF, error or time-out).
  std::string Read(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Reads until EOF; timedOut tells whether the limit ended it instead.
  std::string ReadAll(bool* timedOut = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && timedOut) *timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// SOCKS5 CONNECT through the inbound at port; target a domain or an IPv4 text. Returns the
// socket after a success reply, or an empty one (reply code in *code when given).
inline Sock SocksConnect(uint16_t port, const std::string& host, uint16_t targetPort, int* code = nullptr) {
  Sock s = Sock::Connect(port);
  if (!s.Ok()) return s;
  if (!s.Write(std::string("\x05\x01\x00", 3)) || s.Read(2) != std::string("\x05\x00", 2)) return Sock();
  std::string req("\x05\x01\x00", 3);
  in_addr a4;
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(1);
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else {
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(targetPort >> 8));
  req.push_back(static_cast<char>(targetPort & 0xff));
  if (!s.Write(req)) return Sock();
  std::string rep = s.Read(10);
  if (code) *code = rep.size() >= 2 ? static_cast<uint8_t>(rep[1]) : -1;
  if (rep.size() != 10 || rep[1] != 0) return Sock();
  return s;
}

// A SOCKS5 UDP ASSOCIATE through the inbound at port: its control connection, and a UDP
// socket connected to the relay the reply names. Not Ok() when refused (the reply code in
// Code()).
class SocksUdp {
 public:
  explicit SocksUdp(uint16_t port) : ctl_(Sock::Connect(port)) {
    if (!ctl_.Ok() || !ctl_.Write(std::string("\x05\x01\x00", 3)) || ctl_.Read(2) != std::string("\x05\x00", 2)) return;
    if (!ctl_.Write(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10))) return;
    std::string rep = ctl_.Read(10);
    code_ = rep.size() >= 2 ? static_cast<uint8_t>(rep[1]) : -1;
    if (rep.size() != 10 || code_ != 0 || rep[3] != 1) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, rep.data() + 4, 4);
    std::memcpy(&a.sin_port, rep.data() + 8, 2);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
  }
  ~SocksUdp() { Close(); }
  bool Ok() const { return fd_ >= 0; }
  int Code() const { return code_; }
  Sock& Control() { return ctl_; }
  int Fd() const { return fd_; }
  bool Send(const char* ip, uint16_t port, std::string_view payload) {
    std::string d("\x00\x00\x00\x01", 4);
    in_addr a4{};
    ::inet_pton(AF_INET, ip, &a4);
    d.append(reinterpret_cast<const char*>(&a4), 4);
    d.push_back(static_cast<char>(port >> 8));
    d.push_back(static_cast<char>(port & 0xff));
    d.append(payload);
    return ::send(fd_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
  }
  // The next datagram's payload and the "ip:port" it came from; an empty source when none
  // came in time.
  std::pair<std::string, std::string> Receive() {
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 10 || buf[3] != 1) return {};
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, buf.data() + 4, ip, sizeof ip);
    const int port = static_cast<uint8_t>(buf[8]) << 8 | static_cast<uint8_t>(buf[9]);
    return {buf.substr(10, static_cast<size_t>(n) - 10), std::string(ip) + ":" + std::to_string(port)};
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  Sock ctl_;
  int fd_ = -1;
  int code_ = -1;
};

// A UDP server on loopback that sends each datagram back to where it came from, as it came.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::string buf(65536, '\0');
      while (!stop_) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        received_++;
        ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  uint64_t Received() const { return received_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// A loopback TCP server: each connection sends an 8-byte big-endian count N and gets N
// pattern bytes back; whatever it sends after the count is counted, until it half-closes.
class SourceServer {
 public:
  SourceServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SourceServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  uint64_t Received() const { return received_.load(); }
  std::string LastPeer() {
    std::lock_guard lk(mu_);
    return lastPeer_;
  }
  static std::string Request(uint64_t n) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((n >> (56 - 8 * i)) & 0xff);
    return s;
  }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    asio::ip::tcp::socket s;
    SourceServer* srv;
    char head[8];
    char buf[16384];
    std::string out;
    uint64_t sent = 0, left = 0;
    Conn(asio::ip::tcp::socket sock, SourceServer* server) : s(std::move(sock)), srv(server) {}
    void Start() {
      auto self = shared_from_this();
      asio::async_read(s, asio::buffer(head), [self](std::error_code ec, size_t) {
        if (ec) return;
        uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<uint8_t>(self->head[i]);
        self->left = n;
        self->Send();
        self->Drain();
      });
    }
    // The pattern leaves in pieces made as they go: making a large answer whole first took
    // seconds under ThreadSanitizer on a loaded machine, past a reader's receive limit.
    void Send() {
      if (left == 0) {
        std::error_code e;
        s.shutdown(asio::ip::tcp::socket::shutdown_send, e);
        return;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 64 * 1024));
      out = Pattern(n, static_cast<size_t>(sent));
      auto self = shared_from_this();
      asio::async_write(s, asio::buffer(out), [self, n](std::error_code ec, size_t) {
        if (ec) return;
        self->sent += n;
        self->left -= n;
        self->Send();
      });
    }
    void Drain() {
      auto self = shared_from_this();
      s.async_read_some(asio::buffer(buf), [self](std::error_code ec, size_t n) {
        self->srv->received_ += n;
        if (!ec) self->Drain();
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      std::error_code e;
      auto peer = s.remote_endpoint(e);
      {
        std::lock_guard lk(mu_);
        lastPeer_ = e ? "" : peer.address().to_string();
      }
      std::make_shared<Conn>(std::move(s), this)->Start();
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> received_{0};
  std::mutex mu_;
  std::string lastPeer_;
};

// An HTTP server on loopback: GET /bytes?n=N answers N pattern bytes.
class HTTPServer {
 public:
  HTTPServer() {
    srv_.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoul(req.get_param_value("n"));
      res.set_content(Pattern(n), "application/octet-stream");
    });
    port_ = static_cast<uint16_t>(srv_.bind_to_any_port("127.0.0.1"));
    thread_ = base::testing::ListenInBackground(srv_);
  }
  ~HTTPServer() {
    srv_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  httplib::Server srv_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// GET through a proxy URL ("socks5h://127.0.0.1:P" or "http://127.0.0.1:P"); tunnel uses
// HTTP CONNECT through an HTTP proxy.
inline CurlResult CurlGet(const std::string& url, const std::string& proxy, bool tunnel = false) {
  CurlResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (tunnel) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

// Keeps every message, for assertions on what the core logged.
class CaptureLog final : public LogHandler {
 public:
  void Handle(const LogMessage& m) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::visit([](const auto& x) { return x.String(); }, m));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Contains(std::string_view fragment) {
    for (const auto& l : Lines()) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // The core may log an outcome just after the client saw it: wait a little for the line.
  bool WaitFor(std::string_view fragment, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
      if (Contains(fragment)) return true;
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
    }
    return Contains(fragment);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string IPv4Bytes(const char* ip) {
  in_addr a;
  ::inet_pton(AF_INET, ip, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// geoip.dat: cn = 198.51.100.0/24, private = 127.0.0.0/8 and 10.0.0.0/8 and ::1/128.
// geosite.dat: cn = domain cn-site.test, full ads.cn-site.test (attribute "ads"),
// regex ^re[0-9]+\.test$.
inline void WriteGeoFiles(const std::filesystem::path& dir) {
  std::string v6loop(16, '\0');
  v6loop[15] = 1;
  std::vector<GeoIPEntry> ip = {
      {"CN", {{IPv4Bytes("198.51.100.0"), 24}}, false},
      {"PRIVATE", {{IPv4Bytes("127.0.0.0"), 8}, {IPv4Bytes("10.0.0.0"), 8}, {v6loop, 128}}, false},
  };
  std::vector<GeoSiteEntry> site = {
      {"CN",
       {{DomainType::kDomain, "cn-site.test", {}},
        {DomainType::kFull, "ads.cn-site.test", {"ads"}},
        {DomainType::kRegex, "^re[0-9]+\\.test$", {}}}},
  };
  (void)base::WriteFileAtomic(dir / "geoip.dat", EncodeGeoIPList(ip), 0644);
  (void)base::WriteFileAtomic(dir / "geosite.dat", EncodeGeoSiteList(site), 0644);
}

// Runs an awaitable to completion on a private context.
template <class T>
T RunSync(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

inline std::filesystem::path TempDir(const char* prefix) {
  return *base::MkdirTemp(std::filesystem::temp_directory_path(), prefix);
}

}  // namespace ormel::proxycore::testing
