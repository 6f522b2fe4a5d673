#pragma once
// A tunnel probe for namespaces whose built-in probe targets are out of reach: the reachability
// prober over the given addresses, through the proxy core's local SOCKS5 port as the built-in
// probe goes.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/desktop/connection/core.h"
#include "internal/desktop/connection_feature.h"
#include "internal/reachability/prober.h"
#include "internal/reachability/socks5.h"

namespace ormel::desktop::testing {

inline ProbeRunner ProbeThroughLocalProxy(std::vector<std::string> targets) {
  return [targets = std::move(targets)](const base::Context& ctx, const std::vector<std::string>&) {
    reachability::Prober p;
    p.Targets = targets;
    p.Dial = reachability::SOCKS5Dialer(fmt::format("{}:{}", connection::kLocalProxyHost, connection::kLocalProxyPort));
    return p.Run(ctx);
  };
}

}  // namespace ormel::desktop::testing
