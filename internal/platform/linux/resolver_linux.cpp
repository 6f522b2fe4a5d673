#include "internal/platform/resolver.h"

#include <chrono>
#include <utility>

#include "internal/platform/lookup.h"

namespace ormel::platform {

HostResolver SystemResolver() {
  return [](const base::Context& ctx, const std::string& host) -> base::Result<std::vector<std::string>> {
    // The cancellable lookup of lookup.h: it ends with the context (or after 30 s), so
    // nothing of it outlives the caller.
    auto ips = LookupHost(ctx, host, std::chrono::seconds(30));
    if (!ips) return base::Fail(ips.error());
    return std::move(*ips);
  };
}

}  // namespace ormel::platform
