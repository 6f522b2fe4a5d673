#pragma once
// The TUN adapter through the forwarder: the contract the tunnel runtime drives any TUN
// adapter by, the no-op adapter of the mock modes, and WintunAdapter, which starts the
// forwarder beside the service inside a job, waits for its device, has the network
// configured, keeps a cheap health verdict, repairs routes, answers the recovery guard and
// tears it all down again (routes first, then the forwarder).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/base/time.h"
#include "internal/platform/job.h"
#include "internal/service/network/env.h"
#include "internal/service/network/owned_routes.h"
#include "internal/service/network/recovery_guard.h"
#include "internal/service/network/tunnel_process.h"

namespace ormel::service::network {

class LoopGuard;

// The local SOCKS5 inbound; an empty host means 127.0.0.1, a zero port 10808.
struct LocalProxyEndpoint {
  std::string host;
  int port = 0;
};

struct TrafficStats {
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;
};

// (stage, phase), called on the starting task with the adapter's lock held: return promptly,
// never call the adapter.
using StageObserver = std::function<void(std::string_view stage, std::string_view phase)>;

struct StartOptions {
  LocalProxyEndpoint endpoint;
  // Host names or IP literals whose traffic must not enter the tunnel.
  std::vector<std::string> bypass_hosts;
  std::optional<bool> allow_lan;
  bool kill_switch = false;
  StageObserver observe;

  // allow_lan when given, else the opposite of the kill switch.
  bool LANAllowed() const { return allow_lan.value_or(!kill_switch); }
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual base::Error Health(const base::Context& ctx) = 0;
  virtual base::Error Start(const base::Context& ctx, const StartOptions& opts) = 0;
  virtual TrafficStats Stats(const base::Context& ctx) = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
};

// What an adapter may offer beyond the contract; the runtime asks with dynamic_cast.
class RouteRepairer {
 public:
  virtual ~RouteRepairer() = default;
  virtual base::Error RepairRoutes(const base::Context& ctx) = 0;
};
class RecoveryChecker {
 public:
  virtual ~RecoveryChecker() = default;
  virtual std::pair<RecoveryVerdict, std::string> CheckRecovery(const base::Context& ctx) = 0;
};

class NoopAdapter final : public Adapter {
 public:
  base::Error Health(const base::Context&) override { return {}; }
  base::Error Start(const base::Context&, const StartOptions&) override { return {}; }
  TrafficStats Stats(const base::Context&) override { return {}; }
  base::Error Stop(const base::Context&) override { return {}; }
};

// Host name lookup for both families under the caller's context.
using Resolver = std::function<base::Result<std::vector<base::Addr>>(const base::Context&, const std::string& host)>;
// The system resolver.
Resolver SystemResolver();

// Each entry trimmed; an IP literal as it is, a name by every answer of resolve (a failed
// lookup drops the entry); an IPv4-mapped address as IPv4; canonical texts, each once, in order.
std::vector<std::string> ResolveBypassHosts(const base::Context& ctx, const std::vector<std::string>& hosts,
                                            const Resolver& resolve = SystemResolver());

// What the adapter stands on beyond Env; the service fills in the machine's forms.
struct WintunDeps {
  std::shared_ptr<platform::JobObjects> jobs;
  // The forwarder program (tun2socksPath when empty).
  std::function<base::Result<std::string>()> program;
  Resolver resolve;            // SystemResolver() when empty
  ScriptRunner run;            // PowerShellRunner(env) when empty
  // Replaces the takeover check's runner (RunPowerShell when empty).
  ScriptRunner recovery_run;
  // The service's one loop-guard queue; null: no loop-guard rule is put in place or removed.
  std::shared_ptr<LoopGuard> loop_guard;
  // Readiness test (wintunReady over env.iphelper when empty).
  std::function<base::Result<bool>()> ready;
  // Interface change notices that end a wait for readiness early (the system's when both this
  // and ready are empty; none otherwise: the wait then ticks).
  InterfaceWatch watch;
};

inline constexpr base::Duration kReadyLimit = std::chrono::seconds(20);
inline constexpr base::Duration kReadyTick = std::chrono::milliseconds(25);
// With change notices a tick is only a safeguard against a missed one.
inline constexpr base::Duration kReadyWatchedTick = std::chrono::seconds(1);
inline constexpr base::Duration kExitWait = std::chrono::seconds(3);
inline constexpr base::Duration kHealthEvery = std::chrono::seconds(5);
inline constexpr base::Duration kRecoveryLimit = std::chrono::seconds(5);
// A forwarder log past this size is started anew by the next Start.
inline constexpr int64_t kTun2socksLogCap = 8 << 20;

class WintunAdapter final : public Adapter, public RouteRepairer, public RecoveryChecker {
 public:
  WintunAdapter(Env env, WintunDeps deps);
  // Ends a forwarder still recorded (without the network clean-up: that is Stop's).
  ~WintunAdapter() override;

  base::Error Health(const base::Context& ctx) override;
  base::Error Start(const base::Context& ctx, const StartOptions& opts) override;
  TrafficStats Stats(const base::Context& ctx) override;
  base::Error Stop(const base::Context& ctx) override;
  base::Error RepairRoutes(const base::Context& ctx) override;
  std::pair<RecoveryVerdict, std::string> CheckRecovery(const base::Context& ctx) override;

  // The recorded forwarder's process id, 0 when none.
  int Pid() const;

 private:
  base::Error stopLocked(const base::Context& ctx);
  bool exitedLocked();

  Env env_;
  WintunDeps deps_;
  mutable std::mutex mu_;
  std::shared_ptr<tunnelProcess> cmd_;
  std::vector<std::string> bypass_ips_;
  int log_fd_ = -1;
  std::shared_ptr<exitQueue> wait_done_;
  std::optional<base::Error> exit_err_;
  std::optional<base::Time> last_health_at_;
  base::Error last_health_err_;
  routeOwnership routes_;
  base::TaskGroup tasks_;
};

}  // namespace ormel::service::network
