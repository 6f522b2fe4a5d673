#pragma once
// The keep-connected monitor's timing. Its operations are the tunnel runtime's (runtime.h);
// they live in monitor.cpp, the route repair in route_repair.cpp.

#include <chrono>
#include <string_view>

#include "internal/base/time.h"

namespace ormel::service {

// The monitor's and the sampler's tick.
inline constexpr base::Duration kMonitorTick = std::chrono::seconds(1);
// A passed probe is repeated this much later, a failed one this much later.
inline constexpr base::Duration kProbeEvery = std::chrono::seconds(15);
inline constexpr base::Duration kProbeRetry = std::chrono::seconds(1);
// An idle downlink is probed from this age on.
inline constexpr base::Duration kProbeIdle = std::chrono::seconds(12);
// The limit of one monitor probe.
inline constexpr base::Duration kMonitorProbeLimit = std::chrono::seconds(3);
// A stall is confirmed once the downlink has been idle this long and a probe failed at most
// kFailedProbeAge before; payload within kStallIdle also makes an uncertain guard harmless.
inline constexpr base::Duration kStallIdle = std::chrono::seconds(15);
inline constexpr base::Duration kFailedProbeAge = std::chrono::seconds(3);
// A manually chosen server's stall is acted on once it is this old.
inline constexpr base::Duration kManualStallAction = std::chrono::seconds(30);
// Consecutive uncertain guard verdicts tolerated.
inline constexpr int kGuardUncertainLimit = 3;

// The same-node restart: the delays before attempts 1 to 3 of a cycle, the delay before the
// next cycle, and the online time an episode may spend.
inline constexpr base::Duration kRestartDelays[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                    std::chrono::seconds(10)};
inline constexpr base::Duration kRestartCycleDelay = std::chrono::seconds(60);
inline constexpr base::Duration kRecoveryBudget = std::chrono::minutes(30);
// A wake refresh: the sleep it needs, its own limit, and how long it waits for the network.
inline constexpr base::Duration kWakeMinSleep = std::chrono::seconds(60);
inline constexpr base::Duration kWakeRefreshLimit = std::chrono::seconds(5);
inline constexpr base::Duration kWakeNetworkWait = std::chrono::seconds(30);

inline constexpr std::string_view kTriggerTunnelLost = "tunnel_lost";
inline constexpr std::string_view kTriggerStalled = "stalled";

// The time between two ticks: the larger of the monotonic and the wall-clock difference, so
// that a sleep the monotonic clock does not count still shows.
base::Duration tickElapsed(const base::Time& previous, const base::Time& now);

}  // namespace ormel::service
