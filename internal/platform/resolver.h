#pragma once
// Name resolution as the service and the backend client use it: one seam, so that tests
// inject their own answers and nothing reaches the real DNS.

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace ormel::platform {

// Resolves a host name to IP address texts, in the resolver's order, under a context.
using HostResolver =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, const std::string& host)>;
// The system's resolver configuration through the cancellable lookup of lookup.h (not a
// blocking getaddrinfo): it ends when the context ends, cancelling its queries.
HostResolver SystemResolver();

}  // namespace ormel::platform
