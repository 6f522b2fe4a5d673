/*
 * Serves SOCKS5 connections on one acceptor thread plus one thread per connection. A connection
 * thread copies the script, reads the greeting and the request, logs what arrived, and then
 * stalls, sends the scripted reply or relays to a loopback target. Waits for input also watch an
 * eventfd, which Stop uses to wake the threads before it joins them. One mutex guards the script,
 * the host map, the log and the connection bookkeeping, and its condition variable wakes the tests
 * that wait for entries or accepts. Start has to succeed before the address is of use.
 */
#include "internal/reachability/testing/socks5_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"

namespace ormel::reachability::testing {

namespace errors = base::errors;

// The mutex guards the first group of fields. The descriptors and the port are set by Start before
// the acceptor thread exists, and Stop closes the descriptors only after joining the threads, so
// those read them without the lock.
struct SOCKS5Server::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  SOCKS5Script script;
  std::map<std::string, std::string> hosts;
  std::vector<SOCKS5Request> log;
  size_t accepted = 0;
  std::vector<int> open_fds;  // connections in service, shut down by Stop
  std::vector<std::thread> threads;
  bool stopped = false;

  int listen_fd = -1;
  int stop_fd = -1;  // readable once the server stops
  int port = 0;
  std::thread acceptor;

  void acceptLoop();
  void serve(int fd);
  void relay(int client, int target);
  // Waits until fd is readable; false when the server stops first.
  bool waitReadable(int fd) const;
  // Reads exactly n bytes into out (appending); false on end of stream, error or stop.
  bool readExact(int fd, size_t n, std::string& out) const;
  void logEntry(SOCKS5Request r);
  void untrack(int fd);
};

bool SOCKS5Server::State::waitReadable(int fd) const {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop signal is looked at first, so it wins even when fd has data waiting.
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    // Any event counts, hang-up and error included; the caller's next recv or accept then reports
    // what happened.
    if (fds[0].revents) return true;
  }
}

bool SOCKS5Server::State::readExact(int fd, size_t n, std::string& out) const {
  while (n > 0) {
    if (!waitReadable(fd)) return false;
    char buf[512];
    // Never asks for more than the field still needs, so bytes the client sent after it stay in
    // the socket for the next read or for the relay.
    ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

void SOCKS5Server::State::logEntry(SOCKS5Request r) {
  std::lock_guard lock(mu);
  log.push_back(std::move(r));
  cv.notify_all();
}

// Must run before the descriptor is closed. Otherwise the number could be reused elsewhere in the
// process, and Stop would shut down a connection that is not its own.
void SOCKS5Server::State::untrack(int fd) {
  std::lock_guard lock(mu);
  std::erase(open_fds, fd);
}

namespace {

// Continues after partial sends and gives up quietly on an error. MSG_NOSIGNAL turns a write to a
// closed peer into such an error, where the default SIGPIPE would end the test process.
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// A blocking connect to a loopback address; the errno on failure.
int connectLoopback(const base::Addr& a, uint16_t port, int& out_fd) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.Unmap().Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    auto b = a.Unmap().As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    auto b = a.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  out_fd = fd;
  return 0;
}

}  // namespace

void SOCKS5Server::State::serve(int fd) {
  // A private copy, so a later SetScript does not change a connection already being served.
  SOCKS5Script sc;
  {
    std::lock_guard lock(mu);
    sc = script;
  }
  SOCKS5Request r;
  auto endEarly = [&] {
    logEntry(r);
    untrack(fd);
    ::close(fd);
  };
  auto hold = [&] {
    // Until the client closes or the server stops.
    std::string sink;
    while (readExact(fd, 1, sink)) sink.clear();
  };

  // Greeting: version, method count, methods.
  if (!readExact(fd, 2, r.greeting) || !readExact(fd, static_cast<uint8_t>(r.greeting[1]), r.greeting)) {
    return endEarly();
  }
  if (sc.stall_greeting) {
    hold();
    return endEarly();
  }
  sendAll(fd, sc.method_reply);

  // Request: version, command, reserved, address type, address, port.
  if (!readExact(fd, 4, r.raw_request)) return endEarly();
  r.command = static_cast<uint8_t>(r.raw_request[1]);
  r.addr_type = static_cast<uint8_t>(r.raw_request[3]);
  std::string addr;
  bool ok = true;
  // The type decides how many address bytes follow. An unknown type gives no length to read by, so
  // the connection ends there.
  switch (r.addr_type) {
    case 0x01: ok = readExact(fd, 4, addr); break;
    case 0x04: ok = readExact(fd, 16, addr); break;
    case 0x03: {
      std::string l;
      ok = readExact(fd, 1, l) && readExact(fd, static_cast<uint8_t>(l[0]), addr);
      // Added before the address so that the raw request keeps the order on the wire: length byte,
      // then name.
      r.raw_request += l;
      break;
    }
    default: ok = false;
  }
  r.raw_request += addr;
  std::string port;
  if (!ok || !readExact(fd, 2, port)) return endEarly();
  r.raw_request += port;
  // High byte first: 0x01 and 0xbb give 256 + 187 = 443.
  r.port = static_cast<uint16_t>((static_cast<uint8_t>(port[0]) << 8) | static_cast<uint8_t>(port[1]));
  if (r.addr_type == 0x01) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), addr.data(), 4);
    r.host = base::Addr::From4(b).String();
  } else if (r.addr_type == 0x04) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), addr.data(), 16);
    r.host = base::Addr::From16(b).String();
  } else {
    r.host = addr;
  }
  r.got_request = true;
  // Logged before any stall, connect or reply, so a test can see the request while the client is
  // still waiting for its answer.
  logEntry(r);

  if (sc.stall_request) {
    hold();
    // Cleans up by hand, since endEarly would log the same request a second time.
    untrack(fd);
    ::close(fd);
    return;
  }

  uint8_t code = sc.reply_code;
  int target = -1;
  // With a non-zero scripted code, or with relaying off, no target is contacted and the scripted
  // code goes out unchanged.
  if (code == 0 && sc.relay) {
    std::optional<base::Addr> ip;
    if (r.addr_type == 0x03) {
      std::lock_guard lock(mu);
      if (auto it = hosts.find(r.host); it != hosts.end()) {
        if (auto a = base::ParseAddr(it->second)) ip = *a;
      }
    } else if (auto a = base::ParseAddr(r.host)) {
      ip = *a;
    }
    if (!ip) {
      code = 0x04;
    } else if (!ip->Unmap().IsLoopback()) {
      // Checked after the lookup, so a name mapped to an outside address is refused just like that
      // address itself.
      code = 0x02;
    } else if (int err = connectLoopback(*ip, r.port, target); err != 0) {
      code = err == ECONNREFUSED ? 0x05 : 0x01;
    }
  }
  // Version, code, a zero, address type, bound address, then the port with its high byte first.
  // The address bytes are not checked against the type, so the script must supply a matching pair.
  std::string reply;
  reply.push_back(static_cast<char>(sc.reply_version));
  reply.push_back(static_cast<char>(code));
  reply.push_back('\0');
  reply.push_back(static_cast<char>(sc.bound_type));
  reply += sc.bound_addr;
  reply.push_back(static_cast<char>(sc.bound_port >> 8));
  reply.push_back(static_cast<char>(sc.bound_port & 0xff));
  sendAll(fd, reply);

  if (target >= 0) {
    relay(fd, target);
    ::close(target);
  } else {
    sendAll(fd, sc.after_reply);
    hold();
  }
  untrack(fd);
  ::close(fd);
}

// Copies bytes both ways until either side ends or fails, or the server stops. There is no
// half-close: the end of one direction ends the other, and serve then closes both sockets.
void SOCKS5Server::State::relay(int client, int target) {
  char buf[16384];
  while (true) {
    pollfd fds[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[2].revents & POLLIN)) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      // Index 1 - i is the opposite side: client data (0) goes to the target (1) and the reverse.
      sendAll(fds[1 - i].fd, std::string(buf, static_cast<size_t>(got)));
    }
  }
}

void SOCKS5Server::State::acceptLoop() {
  while (true) {
    if (!waitReadable(listen_fd)) return;
    // The listening socket is non-blocking, so a connection that vanishes between poll and accept
    // yields an error to retry instead of blocking this thread out of reach of Stop.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    // The stopped check, the bookkeeping and the thread start share one lock, so Stop finds a
    // connection either fully registered or not taken into service.
    std::lock_guard lock(mu);
    if (stopped) {
      ::close(fd);
      return;
    }
    ++accepted;
    open_fds.push_back(fd);
    threads.emplace_back([this, fd] { serve(fd); });
    cv.notify_all();
  }
}

SOCKS5Server::SOCKS5Server() : s_(std::make_shared<State>()) {}

SOCKS5Server::~SOCKS5Server() { Stop(); }

base::Error SOCKS5Server::Start() {
  s_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s_->stop_fd < 0) return errors::New("eventfd: " + base::ErrnoText(errno));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::New("socket: " + base::ErrnoText(errno));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // The port was left at zero, so bind lets the system pick a free one and getsockname reads it
  // back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    int err = errno;
    ::close(fd);
    return errors::New("listen: " + base::ErrnoText(err));
  }
  s_->listen_fd = fd;
  s_->port = ntohs(sin.sin_port);
  s_->acceptor = std::thread([s = s_.get()] { s->acceptLoop(); });
  return {};
}

std::string SOCKS5Server::Address() const { return "127.0.0.1:" + std::to_string(s_->port); }
int SOCKS5Server::Port() const { return s_->port; }

void SOCKS5Server::Stop() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return;
    s_->stopped = true;
    // Only shuts the sockets down, which ends sends and receives in progress; the serving thread
    // still owns each descriptor and closes it.
    for (int fd : s_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (s_->stop_fd >= 0) {
    // Nothing reads the eventfd, so this one write keeps it readable for every thread that polls
    // it.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s_->stop_fd, &one, sizeof one);
  }
  // Joined before the connection threads are collected, because the acceptor is what adds to that
  // list.
  if (s_->acceptor.joinable()) s_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s_->mu);
    // Moved out under the lock and joined without it: a finishing connection needs the mutex in
    // untrack, so joining while holding it would deadlock.
    threads.swap(s_->threads);
  }
  for (auto& t : threads) t.join();
  if (s_->listen_fd >= 0) ::close(s_->listen_fd);
  if (s_->stop_fd >= 0) ::close(s_->stop_fd);
  s_->listen_fd = s_->stop_fd = -1;
}

void SOCKS5Server::SetScript(SOCKS5Script script) {
  std::lock_guard lock(s_->mu);
  s_->script = std::move(script);
}

void SOCKS5Server::MapHost(std::string name, std::string ip) {
  std::lock_guard lock(s_->mu);
  s_->hosts[std::move(name)] = std::move(ip);
}

std::vector<SOCKS5Request> SOCKS5Server::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->log;
}

bool SOCKS5Server::WaitForRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lock(s_->mu);
  // Returns at once if enough entries are already logged, and false if the timeout passes first.
  return s_->cv.wait_for(lock, timeout, [&] { return s_->log.size() >= n; });
}

size_t SOCKS5Server::Accepted() const {
  std::lock_guard lock(s_->mu);
  return s_->accepted;
}

bool SOCKS5Server::WaitForAccepted(size_t n, base::Duration timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->accepted >= n; });
}

}  // namespace ormel::reachability::testing
