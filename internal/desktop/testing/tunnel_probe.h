#pragma once
// A tunnel probe for namespaces whose built-in probe targets are out of reach: the reachability
// prober over the given addresses, through the proxy core's local SOCKS5 port as the built-in
// probe goes. A zero target timeout or number of rounds leaves the prober's own.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/desktop/connection/core.h"
#include "internal/desktop/connection_feature.h"
#include "internal/reachability/prober.h"
#include "internal/reachability/socks5.h"

namespace ormel::desktop::testing {

inline ProbeRunner ProbeThroughLocalProxy(std::vector<std::string> targets, base::Duration targetTimeout = {},
                                          int rounds = 0) {
  return [targets = std::move(targets), targetTimeout, rounds](const base::Context& ctx, const std::vector<std::string>&) {
    reachability::Prober p;
    p.Targets = targets;
    p.Dial = reachability::SOCKS5Dialer(fmt::format("{}:{}", connection::kLocalProxyHost, connection::kLocalProxyPort));
    p.TargetTimeout = targetTimeout;
    p.Rounds = rounds;
    return p.Run(ctx);
  };
}

}  // namespace ormel::desktop::testing
