/*
 * Opens a TCP connection to a host and port under one time limit and one cancellation context. The
 * host is first tried as an address text and, failing that, looked up; the resulting addresses are
 * then tried in turn with non-blocking connects. Each wait polls the socket together with a wake
 * descriptor that the context's callback writes to, so a cancel interrupts the wait. Failures come
 * back as transport errors with a kind.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/platform/http_client.h"
#include "internal/platform/http_internal.h"
#include "internal/platform/lookup.h"
#include "internal/platform/wake_fd.h"

namespace ormel::platform {

namespace errors = base::errors;
using base::Duration;
using base::Error;
using base::Result;
using httpdetail::unbracket;

namespace {

using detail::WakeFD;

Error dialError(TransportErrorKind kind, const std::string& addr, std::string detail, int err = 0, Error cause = {}) {
  TransportError::Fields f;
  f.kind = kind;
  f.detail = fmt::format("dial tcp {}: {}", addr, detail);
  f.os_errno = err;
  f.cause = std::move(cause);
  return errors::Make<TransportError>(std::move(f));
}

TransportErrorKind kindOfErrno(int err) {
  switch (err) {
    case ECONNREFUSED: return TransportErrorKind::kConnectionRefused;
    case ENETUNREACH: return TransportErrorKind::kNetworkUnreachable;
    case EHOSTUNREACH: return TransportErrorKind::kHostUnreachable;
    case ETIMEDOUT: return TransportErrorKind::kTimeout;
    default: return TransportErrorKind::kConnect;
  }
}

}  // namespace

Result<int> DialTCP(const base::Context& ctx, const std::string& host, int port, Duration timeout) {
  std::string addr = base::JoinHostPort(host, std::to_string(port));
  if (ctx.Err()) return base::Fail(dialError(TransportErrorKind::kCanceled, addr, ctx.Err().Message(), 0, ctx.Err()));
  const base::Time start = base::RealClock().Now();
  std::string port_text = std::to_string(port);
  std::string h = unbracket(host);

  // An address text (a zone included) needs no resolver; a name is looked up under the same
  // limit and context as the connection, never by a getaddrinfo that cannot be left.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // Owns the address lists that targets points into, so it has to live until the last connect.
  std::vector<std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>> held;
  std::vector<addrinfo*> targets;
  if (::getaddrinfo(h.c_str(), port_text.c_str(), &hints, &res) == 0 && res) {
    held.emplace_back(res, ::freeaddrinfo);
    for (addrinfo* ai = res; ai; ai = ai->ai_next) targets.push_back(ai);
  } else {
    auto ips = lookupdetail::lookup(ctx, h, timeout);
    if (!ips) {
      auto& f = ips.error();
      return base::Fail(dialError(f.kind, addr, f.text, 0, f.cause));
    }
    for (const auto& ip : *ips) {
      addrinfo* one = nullptr;
      if (::getaddrinfo(ip.c_str(), port_text.c_str(), &hints, &one) != 0 || !one) continue;
      held.emplace_back(one, ::freeaddrinfo);
      targets.push_back(one);
    }
    if (targets.empty()) return base::Fail(dialError(TransportErrorKind::kDNS, addr, fmt::format("lookup {}: no such host", h)));
  }

  // The callback holds its own reference, so the descriptor it writes to stays open for as long as
  // the callback exists.
  auto wake = std::make_shared<WakeFD>();
  uint64_t sub = ctx.Done().Subscribe([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  Error last;
  for (addrinfo* ai : targets) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = dialError(kindOfErrno(errno), addr, base::ErrnoText(errno), errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      while (true) {
        // Measured from before the lookup: with a 5 s limit and a 2 s lookup, 3 s remain for all
        // addresses together. Recomputing it on each pass also keeps interrupted polls from
        // stretching the limit.
        Duration left = timeout - base::RealClock().Now().Sub(start);
        if (left <= Duration::zero()) {
          err = ETIMEDOUT;
          break;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop
        // spin until the limit.
        int pr = ::poll(fds, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        if (pr < 0 && errno == EINTR) continue;
        // Checked before the socket, so a cancel wins over a connect that finished in the same
        // poll. The -1 is no errno and marks this case for the code after the loop.
        if (ctx.Err()) {
          err = -1;
          break;
        }
        if (pr > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
          // Writable or failed only means the attempt is over; SO_ERROR holds its outcome, 0 for
          // connected, and replaces EINPROGRESS in err.
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err == 0) {
      ctx.Done().Unsubscribe(sub);
      // Non-blocking mode served only the wait above; the caller gets a blocking descriptor and
      // has to close it.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    if (err == -1) {
      ctx.Done().Unsubscribe(sub);
      return base::Fail(dialError(TransportErrorKind::kCanceled, addr, ctx.Err().Message(), 0, ctx.Err()));
    }
    last = dialError(kindOfErrno(err), addr, "connect: " + base::ErrnoText(err), err);
    // The limit covers all addresses, so once it is used up the next one would have no time left.
    if (err == ETIMEDOUT) break;
  }
  ctx.Done().Unsubscribe(sub);
  return base::Fail(last ? last : dialError(TransportErrorKind::kConnect, addr, "no address"));
}

}  // namespace ormel::platform
