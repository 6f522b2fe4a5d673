#pragma once
// The service's production monitor as the namespace tests of recovery run it: on the test's
// FakeClock and injected ticks, restart delays taken as they are, no wake read into ticks of
// minutes, and a probe that fetches the far page through the quality-probe inbound with a short
// limit on the real clock (a stalled server never answers) and no pause between rounds.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/desktop/settings.h"
#include "internal/reachability/prober.h"
#include "internal/reachability/socks5.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/testing/monitor.h"

namespace ormel::desktop::recovery::testing {

inline service::RuntimeOptions NetnsMonitorOptions(base::FakeClock& clock,
                                                   std::shared_ptr<service::testing::ManualTicker> ticks,
                                                   service::testing::TickCounter& handled, service::wakeState& wake,
                                                   const std::string& farPage) {
  service::RuntimeOptions ro = service::testing::HandDrivenMonitorOptions(clock, std::move(ticks), handled, wake);
  ro.recovery_probe = [farPage](std::vector<std::string>) {
    reachability::Prober prober;
    prober.Targets = {farPage + "64"};
    prober.Dial = reachability::SOCKS5Dialer(service::kQualityProbeProxy);
    prober.TargetTimeout = std::chrono::milliseconds(500);
    prober.Rounds = 1;
    prober.Sleep = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
    return std::function<bool(const base::Context&)>(
        [prober](const base::Context& ctx) { return prober.Run(ctx).Passed; });
  };
  // Ticks of minutes spend the 30 min budget in a few rounds: no wake may be read into them.
  ro.wake_gap = std::chrono::hours(1);
  return ro;
}

// The App's settings of these tests: keep-connected on, and without LAN access, so that the far
// page's private address goes through the tunnel; the kill switch as the test asks.
inline base::Error WriteNetnsSettings(const std::string& dataDir, bool killSwitch = false) {
  DesktopSettingsOutput settings;
  settings.KeepConnectedEnabled = true;
  settings.KillSwitchEnabled = killSwitch;
  settings.AllowLANEnabled = false;
  settings.AllowLANExplicit = true;
  if (base::Error e = base::MkdirAll(dataDir, 0700)) return e;
  return base::WriteFileInPlace(dataDir + "/" + std::string(kDesktopSettingsFileName),
                                base::Dump(base::OrderedJson(settings)), 0600);
}

}  // namespace ormel::desktop::recovery::testing
