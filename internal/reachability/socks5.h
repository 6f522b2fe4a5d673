#pragma once
// Connections for the prober, and a no-authentication SOCKS5 CONNECT through a local proxy
// (the tunnel's inbounds on the loopback address).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace ormel::reachability {

// Opens a connection to address ("host:port") over network ("tcp", "tcp4", "tcp6") and
// returns its connected stream socket, which the caller owns (and closes). Ending the
// context ends a dial in progress; it has no effect on a connection already returned.
using Dialer =
    std::function<base::Result<int>(const base::Context& ctx, std::string_view network, std::string_view address)>;

// Connect limit of the TCP connection to the proxy.
inline constexpr base::Duration kSOCKS5ConnectTimeout = std::chrono::seconds(5);

// A dialer that connects to the proxy at proxyAddress ("host:port") and asks it, without
// authentication, to connect to the dialled address. The handshake runs under the context's
// deadline; the returned socket is a byte stream to the target.
Dialer SOCKS5Dialer(std::string proxyAddress);

namespace detail {

// The RFC 1928 exchange on a connected socket: greeting, CONNECT request, reply with its
// bound address read and discarded, so the next byte is the target's.
base::Error socks5Handshake(int fd, std::string_view host, uint16_t port);

// Reads until buf is full; a failure (the end of the stream included) comes with the count
// read so far.
std::pair<size_t, base::Error> readFull(int fd, void* buf, size_t len);

}  // namespace detail

}  // namespace ormel::reachability
