/*
 * Feeds hand-written error texts to the recovery guard's readers and compares verdicts and
 * complete reason lines. Live and cancelled contexts are paired with the same kinds of text to
 * show where the context matters: it changes the fallback word of the reason, not the verdict. No
 * script is run.
 */
#include "internal/service/network/recovery_guard.h"

#include <gtest/gtest.h>

namespace ormel::service::network {
namespace {

base::Error errText(const std::string& s) { return base::errors::New(s); }

TEST(RecoveryGuard, Verdicts) {
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  const base::Context live = base::Background();
  // Cases point to the contexts above, which must therefore outlive the table.
  struct Case {
    std::string name;
    const base::Context* ctx;
    base::Error err;
    RecoveryVerdict want;
  };
  const std::vector<Case> cases = {
      {"no error", &live, {}, kRecoveryClear},
      {"finding after the limit", &ended, errText("x: Another virtual network owns the default route"), kRecoveryBlocked},
      {"finding while the limit runs", &live, errText("Another Windows VPN is connected"), kRecoveryBlocked},
      {"missing route with a prefix", &live, errText("missing TUN route ::/1"), kRecoveryBlocked},
      {"timeout without a finding", &ended, errText("powershell failed: context deadline exceeded"), kRecoveryUncertain},
      // A query that failed or a host that could not start says nothing about another network.
      {"failed VPN query while the limit runs", &live, errText("Windows VPN query failed"), kRecoveryUncertain},
      {"host that cannot start", &live, errText("start /x/ormel-scripthost: no such file"), kRecoveryUncertain},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyRecoveryGuard(*c.ctx, c.err), c.want) << c.name;
  // The two findings that the table leaves out, checked by their words.
  EXPECT_EQ(recoveryFindingReason(errText("TUN adapter is not Up")), "adapter_not_up");
  EXPECT_EQ(recoveryFindingReason(errText("missing TUN IPv4 address")), "missing_address");
  EXPECT_EQ(recoveryFindingReason({}), "");
}

TEST(RecoveryGuard, ReasonFromMarkers) {
  const base::Context live = base::Background();
  // The first marker shares its line with the exit status and is still read, but the later
  // profiles_all marker replaces it.
  base::Error takeover = errText(
      "powershell failed: [...]: exit status 1: ORMEL_TAKEOVER|profiles_user|start|3\nORMEL_TAKEOVER|profiles_all|complete|412\n"
      "Another Windows VPN is connected");
  EXPECT_EQ(recoveryGuardExecutionDiagnostic(live, takeover, std::chrono::milliseconds(980)),
            "takeover:windows_vpn query=profiles_all phase=complete elapsed_ms=412 guard_elapsed_ms=980");

  // A single route marker switches the whole reason to routes, and the takeover line before it is
  // ignored. The check line with 0 candidates and 0 active is valid and is reported.
  base::Error routes = errText(
      "x\n  ORMEL_TAKEOVER|adapters|complete|40\nORMEL_ROUTES|verify|start|1200\nORMEL_ROUTE_CHECK|::/1|0|0\nmissing TUN route ::/1");
  EXPECT_EQ(recoveryGuardExecutionDiagnostic(live, routes, std::chrono::milliseconds(70000)),
            "routes:missing_route query=verify phase=start elapsed_ms=1200 route_prefix=::/1 route_candidates=0 "
            "route_active=0 guard_elapsed_ms=60000");

  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error ignored = errText(
      "ORMEL_TAKEOVER|profiles_user|start|7\nORMEL_TAKEOVER|profiles_all|start|60001\nORMEL_TAKEOVER|bogus|start|5\n"
      "ORMEL_ROUTE_CHECK|0.0.0.0/1|1|2\nORMEL_ROUTE_CHECK|10.0.0.0/8|1|1");
  // The context was cancelled, not timed out; any ended context gives the word timeout when there
  // is no finding.
  EXPECT_EQ(recoveryGuardDiagnostic(ended, ignored), "takeover:timeout query=profiles_user phase=start elapsed_ms=7");
  EXPECT_EQ(recoveryGuardDiagnostic(live, errText("nothing")), "takeover:query_failed query=process_start phase=unknown elapsed_ms=0");
  // A query name outside the two known ones is replaced, not passed through.
  EXPECT_EQ(recoveryGuardFailure("other", live, errText("x")), "unknown:query_failed");
  // A negative elapsed time is raised to 0.
  EXPECT_EQ(recoveryGuardExecutionDiagnostic(live, errText("x"), std::chrono::milliseconds(-5)),
            "takeover:query_failed query=process_start phase=unknown elapsed_ms=0 guard_elapsed_ms=0");
}

}  // namespace
}  // namespace ormel::service::network
