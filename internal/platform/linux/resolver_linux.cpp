#include "internal/platform/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include <fmt/format.h>

namespace ormel::platform {

HostResolver SystemResolver() {
  return [](const base::Context& ctx, const std::string& host) -> base::Result<std::vector<std::string>> {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      return base::Fail(
          base::errors::New(fmt::format("lookup {}: {}", host, rc != 0 ? ::gai_strerror(rc) : "no address")));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      const void* src = nullptr;
      if (ai->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      if (ai->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      if (src && ::inet_ntop(ai->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
    }
    return out;
  };
}

}  // namespace ormel::platform
