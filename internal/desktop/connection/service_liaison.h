#pragma once
// The desktop program's dealings with a service it can neither start nor repair with its own
// rights: when the service counts as unavailable (only one still starting is waited for), the
// elevated repair, the elevated network recovery, the firewall-block query run with the user's
// own rights, and the service's part of a debug export (its state and its own logs, sanitised).

#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/desktop/app.h"
#include "internal/desktop/connection/liaison_platform.h"

namespace ormel::desktop::connection {

inline constexpr base::Duration kServiceProbeLimit = std::chrono::milliseconds(750);
inline constexpr base::Duration kServicePollInterval = std::chrono::milliseconds(250);
inline constexpr base::Duration kServiceWaitLimit = std::chrono::seconds(20);
inline constexpr base::Duration kNetworkBlockQueryLimit = std::chrono::seconds(3);

// Probes the pipe until it answers, while the service state is "start_pending", for at most
// limit. A cancellation of ctx is returned as it is; everything else that ends the wait is the
// service-unavailable error.
base::Error waitBackgroundService(const base::Context& ctx, const base::Clock& clock,
                                  const std::function<base::Result<std::string>()>& state,
                                  const std::function<base::Error(const base::Context&)>& probe,
                                  base::Duration interval, base::Duration limit);

// The firewall-block query: prints "blocked" or "clear".
std::string networkBlockQueryScript();

class ServiceLiaison {
 public:
  ServiceLiaison(App& app, const LiaisonPlatform& platform);

  // Before automatic selection: a service still starting is waited for.
  base::Error ensureBackgroundService(const base::Context& ctx);
  base::Error RepairBackgroundService(const base::Context& ctx);
  // The service program with "--repair-service", elevated and not waited for.
  base::Error launchBackgroundServiceRepair(const base::Context& ctx);
  // The service program with "--recover-network-access", elevated and waited for.
  base::Error recoverNetworkAccessElevated(const base::Context& ctx);
  // Whether the firewall blocks traffic now, within 3 s.
  base::Result<bool> queryNetworkBlock(const base::Context& ctx);
  // The service part of a debug export.
  std::string appendServiceDebugLogs();

  // Replace queryNetworkBlock and recoverNetworkAccessElevated when set (tests); set before use.
  std::function<base::Result<bool>(const base::Context&)> networkBlockQuery{};
  std::function<base::Error(const base::Context&)> networkRescue{};

 private:
  base::Error probeService(const base::Context& ctx);

  App& app_;
  const LiaisonPlatform& platform_;
};

}  // namespace ormel::desktop::connection
