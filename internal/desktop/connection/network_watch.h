#pragma once
// The device's own network and the system clock, as the connection sees them. Two regimes:
// with keep-connected on and a live connection the service's own recovery keeps the tunnel and
// is only told when the network is back; otherwise a network loss pauses the connection (the
// tunnel stops, the node is remembered, the front end sees "V2") and the same node is
// connected again once the network is usable, each try within a window of its own.
//
// Lock: networkMu_ guards every field below it; it is held for short reads and updates only,
// never across the source's Snapshot, a pipe call, the tunnel stop or a connect.

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/desktop/app_error.h"
#include "internal/networkstatus/state.h"

namespace ormel::desktop {
class App;
}

namespace ormel::desktop::connection {

class Core;
struct ConnectResult;

inline constexpr base::Duration kNetworkReconnectWindow = std::chrono::seconds(120);
inline constexpr base::Duration kClockWatchPeriod = std::chrono::milliseconds(500);
inline constexpr base::Duration kClockJumpThreshold = std::chrono::seconds(1);
inline constexpr std::string_view kDateTimeSettingsUnavailable = "date and time settings unavailable";

// What the front end polls.
struct NetworkStatusOutput {
  std::string Code;  // "V2", "N1", "N2" or empty
  bool Available = true;
  bool AuthRequired = false;
  bool Recovered = false;
  bool ClockChanged = false;
};
void to_json(base::OrderedJson& j, const NetworkStatusOutput& o);

// The state written as its five named fields: {Known:true Available:false ...}.
std::string networkStateText(const networkstatus::State& s);

// What the automatic connections and analytics add; each empty until its feature sets it.
struct NetworkHooks {
  // An automatic switch episode is open.
  std::function<bool()> autoSwitchPending{};
  // Runs the automatic switch for the pool and closes the episode with its outcome; true when
  // the episode reports success.
  std::function<bool(const base::Context&, const std::string& pool)> runAutoSwitch{};
  // Connects the auto-select pool with the trigger.
  std::function<std::pair<ConnectResult, base::Error>(const base::Context&, std::string_view trigger,
                                                      const std::string& pool)>
      connectAutoPool{};
  // One analytics event with its fields.
  std::function<void(const std::string& event, const base::OrderedJson& fields)> trackEvent{};
  // Opens the system's date-and-time settings; none on this platform.
  std::function<base::Error()> openDateTimeSettings{};
};

class NetworkWatch {
 public:
  NetworkWatch(App& app, Core& core);
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  void setHooks(NetworkHooks h);
  // Changes the hooks in place, so features set their own fields without wiping the others'.
  void updateHooks(const std::function<void(NetworkHooks&)>& change);

  // The front end's poll: the evaluation, then the one-shot flags, each reported once.
  NetworkStatusOutput GetNetworkStatus(const base::Context& ctx);
  // The evaluation alone, which may start the pause or the reconnect; it reports and clears
  // neither one-shot flag (Recovered says whether this evaluation saw the network come back).
  NetworkStatusOutput getNetworkStatus(const base::Context& ctx);
  base::Error OpenNetworkLogin();
  base::Error OpenDateTimeSettings();

  // Whether the device network is unusable right now: asked before blaming a server.
  bool deviceNetworkUnavailable() const;
  // A live connection, the system tunnel present, or a paused connection.
  bool vpnNetworkContext() const;
  // The support-log line of a network failure; networkFailure also translates it.
  void logNetworkFailure(const base::Error& err) const;
  AppError networkFailure(const base::Error& err) const;

  // The user disconnected or connected a server: the pause ends and its reconnect window is
  // cancelled. True when a reconnect was running, whose connect run then ends soon.
  bool endPause();
  // A switch waits for the network: the node and pool are remembered unless a pause already
  // holds one.
  void parkForNetwork(const std::string& node, const std::string& pool);
  // The paused node is live again: the pause is over (a running reconnect is left alone).
  void clearPause(const std::string& node);
  // The two long-running watches, each on a task of its own until close.
  void startWatchNetwork();
  void startWatchClock();
  void noteClockChanged();
  // Ends the watches and waits for them; later starts are refused.
  void close();

  // A connection is paused for the network or its reconnect runs: the watch guards it.
  bool guardsConnection() const;

  // For tests.
  std::string pausedNode() const;
  bool pausing() const;
  bool retrying() const;

 private:
  struct Decision;
  void watchNetwork(const base::Context& ctx);
  void watchClock(const base::Context& ctx);
  void trackNetworkTypeChange(const networkstatus::State& prev, const networkstatus::State& cur);
  void pauseTask();
  void reconnectTask(const base::Context& ctx, base::CancelFunc cancel, const std::string& pool,
                     const std::string& node);
  bool liveConnection() const;
  NetworkHooks hooks() const;

  App& app_;
  Core& core_;
  const base::Clock& clock_;

  mutable std::mutex hooksMu_;
  NetworkHooks hooks_;  // guarded by hooksMu_

  mutable std::mutex networkMu_;
  networkstatus::State previousNetwork_;  // guarded by networkMu_
  std::string networkPausedNode_;         // guarded by networkMu_
  std::string networkPausedPool_;         // guarded by networkMu_
  bool networkRetrying_ = false;          // guarded by networkMu_
  bool networkPausing_ = false;           // guarded by networkMu_
  bool networkRecovered_ = false;         // guarded by networkMu_
  bool clockChanged_ = false;             // guarded by networkMu_
  base::CancelFunc networkCancel_;        // guarded by networkMu_

  base::Context watchCtx_;
  base::CancelFunc watchCancel_;
  base::TaskGroup watches_;  // last: joined before the rest goes
};

}  // namespace ormel::desktop::connection
