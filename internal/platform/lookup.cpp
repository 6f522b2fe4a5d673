/*
 * Resolves a host name to address texts on the caller's thread by driving c-ares with a poll loop.
 * LookupHost wraps lookup and turns its Failure into a transport error. lookup returns an address
 * text at once; for a name it starts a query and loops until onAnswer has filled the Answer on its
 * stack. The loop wakes for the resolver's sockets, for its timer, and for a descriptor written
 * when the context ends. Leaving early destroys the channel, which cancels the query.
 */
#include "internal/platform/lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/netaddr.h"
#include "internal/platform/http_internal.h"
#include "internal/platform/wake_fd.h"

namespace ormel::platform {

using base::Duration;
using lookupdetail::Failure;

namespace {

using detail::WakeFD;

// What the resolver's callback reports; it lives on the caller's stack for the whole call,
// since ares_destroy runs every pending callback before it returns.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// Runs on the looking-up thread, from inside a c-ares call, so Answer needs no lock. res is null
// on failure; otherwise it belongs to this callback, which must free it. Repeated addresses are
// dropped and the first one keeps its place.
void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (!res) return;
  for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = nullptr;
    if (n->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    if (n->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    if (src && ::inet_ntop(n->ai_family, src, buf, sizeof buf)) {
      std::string s(buf);
      if (std::find(a->addrs.begin(), a->addrs.end(), s) == a->addrs.end()) a->addrs.push_back(std::move(s));
    }
  }
  ares_freeaddrinfo(res);
}

struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch) ares_destroy(ch);
  }
};

// The library is set up once per process, whichever thread comes first. A failure is kept too, so
// later lookups report it without another try.
int initStatus() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  return status;
}

std::string whatOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_SUCCESS:  // an answer without addresses
      return "no such host";
    case ARES_ETIMEOUT: return "the resolver did not answer";
    case ARES_ECONNREFUSED: return "the resolver refused the connection";
    default: return ares_strerror(status);
  }
}

}  // namespace

namespace lookupdetail {

std::expected<std::vector<std::string>, Failure> lookup(const base::Context& ctx, const std::string& host_in,
                                                        Duration timeout) {
  const std::string host = httpdetail::unbracket(host_in);
  auto fail = [&](TransportErrorKind kind, std::string what, base::Error cause = {}) {
    return std::unexpected(Failure{kind, "lookup " + host + ": " + what, std::move(cause)});
  };
  if (base::Error e = ctx.Err()) return fail(TransportErrorKind::kCanceled, e.Message(), e);
  // An address with a zone is not returned here and goes on to the resolver.
  if (auto a = base::ParseAddr(host); a && a->Zone().empty()) return std::vector<std::string>{a->String()};
  if (host.empty()) return fail(TransportErrorKind::kDNS, "no such host");
  if (int st = initStatus(); st != ARES_SUCCESS) return fail(TransportErrorKind::kDNS, ares_strerror(st));

  // Declared before the channel: ares_destroy runs the pending callback into it.
  Answer answer;
  Channel channel;
  ares_options opts{};
  if (int st = ares_init_options(&channel.ch, &opts, 0); st != ARES_SUCCESS) {
    // Keeps the destructor from destroying a channel that was never set up.
    channel.ch = nullptr;
    return fail(TransportErrorKind::kDNS, std::string("resolver: ") + ares_strerror(st));
  }
  // The callback shares ownership of the descriptor, so a context that ends while lookup is
  // returning still writes to an open one.
  auto wake = std::make_shared<WakeFD>();
  uint64_t sub = ctx.Done().Subscribe([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  struct Unsubscribe {
    const base::Context& ctx;
    uint64_t sub;
    ~Unsubscribe() { ctx.Done().Unsubscribe(sub); }
  } unsubscribe{ctx, sub};

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // May call onAnswer before it returns, for instance for a name in the hosts file; the loop is
  // then skipped.
  ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, onAnswer, &answer);

  const base::Time start = base::RealClock().Now();
  while (!answer.done) {
    // Checked at the top of each round, so the wake descriptor need not be read: once it is
    // written, this test ends the loop.
    if (base::Error e = ctx.Err()) return fail(TransportErrorKind::kCanceled, e.Message(), e);
    Duration left = timeout - base::RealClock().Now().Sub(start);
    if (left <= Duration::zero()) return fail(TransportErrorKind::kTimeout, "i/o timeout");

    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked anew each round, since the resolver opens and closes sockets as it moves between
    // servers and tries.
    int bits = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    // Goes in last, because the loop over the results stops one short to leave it out.
    fds.push_back({wake->fd, POLLIN, 0});

    // The resolver's next own time-out, at most the time left.
    Duration cap = std::min<Duration>(left, std::chrono::hours(1));
    timeval maxtv{static_cast<time_t>(cap.count() / 1'000'000'000), static_cast<suseconds_t>(cap.count() % 1'000'000'000 / 1000)};
    timeval tv{};
    timeval* next = ares_timeout(channel.ch, &maxtv, &tv);
    // Rounded up so that poll does not return before the timer is due: 1500 us gives 2 ms. The
    // minimum of 1 ms avoids a busy loop, and the one-hour cap keeps the value at 3600000 or less,
    // well within int.
    int ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    int pr = ::poll(fds.data(), fds.size(), std::max(ms, 1));
    if (pr < 0 && errno != EINTR) return fail(TransportErrorKind::kDNS, std::string("poll: ") + std::strerror(errno));
    bool any = false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      short re = fds[i].revents;
      if (!re) continue;
      any = true;
      // An error or hang-up counts as both readable and writable, so the resolver touches the
      // socket and finds the failure itself.
      bool readable = re & (POLLIN | POLLERR | POLLHUP);
      bool writable = re & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channel.ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Lets the resolver act on its own time-outs (the next server, the next try).
    if (!any) ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // Success with no usable address is a failure as well, and whatOf words it as "no such host".
  if (answer.status != ARES_SUCCESS || answer.addrs.empty()) return fail(TransportErrorKind::kDNS, whatOf(answer.status));
  return std::move(answer.addrs);
}

}  // namespace lookupdetail

base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, const std::string& host, Duration timeout) {
  auto r = lookupdetail::lookup(ctx, host, timeout);
  if (r) return std::move(*r);
  return base::Fail(httpdetail::transportError(r.error().kind, "", "", r.error().text, r.error().cause));
}

}  // namespace ormel::platform
