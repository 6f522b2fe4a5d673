#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/platform/http_client.h"
#include "internal/platform/http_internal.h"

namespace ormel::platform {

namespace errors = base::errors;
using base::Duration;
using base::Error;
using base::Result;
using httpdetail::unbracket;

namespace {

struct WakeFD {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFD() {
    if (fd >= 0) ::close(fd);
  }
};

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
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  std::string h = unbracket(host);
  int gai = ::getaddrinfo(h.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0 || !res) {
    return base::Fail(dialError(TransportErrorKind::kDNS, addr, fmt::format("lookup {}: {}", h, ::gai_strerror(gai))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);

  auto wake = std::make_shared<WakeFD>();
  uint64_t sub = ctx.Done().Subscribe([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  base::Time start = base::RealClock().Now();
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = dialError(kindOfErrno(errno), addr, base::ErrnoText(errno), errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      while (true) {
        Duration left = timeout - base::RealClock().Now().Sub(start);
        if (left <= Duration::zero()) {
          err = ETIMEDOUT;
          break;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
        int pr = ::poll(fds, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        if (pr < 0 && errno == EINTR) continue;
        if (ctx.Err()) {
          err = -1;
          break;
        }
        if (pr > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err == 0) {
      ctx.Done().Unsubscribe(sub);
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
    if (err == ETIMEDOUT) break;
  }
  ctx.Done().Unsubscribe(sub);
  return base::Fail(last ? last : dialError(TransportErrorKind::kConnect, addr, "no address"));
}

}  // namespace ormel::platform
