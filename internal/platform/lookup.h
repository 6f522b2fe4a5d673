#pragma once
// Host-name lookup that the caller can walk away from.
//
// The system's getaddrinfo cannot be interrupted: a resolver that never answers held every
// caller for its own retries (10 s and more), whatever the caller's limits. This lookup runs
// on an asynchronous resolver (c-ares, reading the system's resolv.conf, hosts file and
// nsswitch order) on the caller's own thread, and ends at the earliest of its time limit and
// the context's end, cancelling the queries in flight: nothing of it outlives the call, so a
// stuck lookup never holds a caller, a lock the caller holds, or a destructor.
//
// Windows: GetAddrInfoExW with a completion routine and GetAddrInfoExCancel.

#include <expected>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/platform/http_client.h"

namespace ormel::platform {

// The IP address texts of host (a name, or an address text, returned as it is), in the
// resolver's order. Failures are TransportError nodes: kDNS ("lookup <host>: no such host",
// or the resolver's own failure), kTimeout when timeout passed first ("lookup <host>: i/o
// timeout", IsTimeout is true), kCanceled around the context's error when it ended first.
base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, const std::string& host,
                                                  base::Duration timeout);

namespace lookupdetail {
// What a failed lookup was, for the dialler to report in its own words.
struct Failure {
  TransportErrorKind kind = TransportErrorKind::kDNS;
  std::string text;    // "lookup <host>: <what>"
  base::Error cause;   // the context's error for kCanceled
};
std::expected<std::vector<std::string>, Failure> lookup(const base::Context& ctx, const std::string& host,
                                                        base::Duration timeout);
}  // namespace lookupdetail

}  // namespace ormel::platform
