#pragma once
// The switch of a stalled tunnel agreed with the service: the desktop claims it, the service
// takes the data plane down and keeps the old session as a backup, the desktop connects again
// (the same server when its settings changed, else elsewhere) and tells the service whether to
// keep the new tunnel or restore the backup. Also the automatic switch's episode, which keeps
// the old connection's unconfirmed disconnect report across a network loss; the per-stall
// watcher that gives the service its window before claiming; and the blocked-line switch for
// the kill switch on, where nothing may be torn down without the user.
//
// Locks: a switch and the blocked-line switch hold the connect-run lock for their whole run
// (a pool reconnect with unchanged settings releases it early, the pool connect takes it
// itself). The episode is guarded by the keep-connected lock (recoveryMu), held briefly and
// never across a call.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/api/records_connection.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/desktop/connection/core.h"
#include "internal/ipc/records.h"

namespace ormel::desktop {
class App;
}

namespace ormel::desktop::recovery {

class Recovery;
class KeepConnected;
class LadderRetry;
class NodeHealth;

inline constexpr base::Duration kManualSwitchLimit = std::chrono::seconds(480);
inline constexpr base::Duration kAutoSwitchLimit = std::chrono::seconds(180);
inline constexpr base::Duration kSwitchCloseLimit = std::chrono::seconds(12);
inline constexpr base::Duration kOriginRefreshLimit = std::chrono::seconds(15);
inline constexpr base::Duration kOriginRefreshRetry = std::chrono::milliseconds(400);
inline constexpr base::Duration kStallWindow = std::chrono::seconds(30);
inline constexpr base::Duration kStallClaimEvery = std::chrono::milliseconds(200);
inline constexpr base::Duration kStallStatusLimit = std::chrono::seconds(5);

// "original node missing from auto-select snapshot"
extern const base::Error errOriginMissingFromSnapshot;

// The automatic switch in progress: the connection taken down and its report while the
// backend has not taken it.
struct AutoSwitchEpisode {
  connection::ActiveConnection old;
  base::Time since;
  std::optional<api::DisconnectRequest> disconnect;
  bool finishing = false;
};

class RecoverySwitch {
 public:
  RecoverySwitch(App& app, connection::Core& core, Recovery& recovery, KeepConnected& keep, LadderRetry& retry);
  ~RecoverySwitch();
  RecoverySwitch(const RecoverySwitch&) = delete;
  RecoverySwitch& operator=(const RecoverySwitch&) = delete;

  // Stall observations go through it once it is set.
  void setNodeHealth(std::shared_ptr<NodeHealth> h) { health_ = std::move(h); }

  // The switch; true once the service granted it. answered (optional) gets the status the
  // service answered the claim with, whose generation a later claim must name.
  bool recoverySwitch(bool manual, const ipc::StatusResult& st, ipc::StatusResult* answered = nullptr);
  // The same in a task of its own (the automatic form, from a status).
  void startAutoSwitch(const ipc::StatusResult& st);

  void beginAutoSwitch(base::Time since, std::optional<api::DisconnectRequest> report,
                       const connection::ActiveConnection& old);
  bool autoSwitchPending();
  void dropAutoSwitch();
  base::Error runAutoSwitch(const base::Context& ctx, const std::string& pool);
  bool finishAutoSwitch(const base::Error& err);
  bool settleManualSwitchDisconnect(const base::Context& ctx, const std::optional<connection::ActiveConnection>& old,
                                    const std::optional<api::DisconnectRequest>& report);
  void awaitNetworkForAutoSwitch(const connection::ActiveConnection& c);
  // (changed, usable, error)
  std::tuple<bool, bool, base::Error> refreshStalledOriginErr(const base::Context& ctx,
                                                              const connection::ActiveConnection& c);
  void finishManualStallSwitch(const base::Context& ctx, const std::string& nodeID);

  // The stall watcher, in a task of its own.
  void startWatchStall(base::Time start, base::Duration window, base::Duration poll,
                       const connection::ActiveConnection& watched, const ipc::StatusResult& first);
  void watchStall(base::Time start, base::Duration window, base::Duration poll,
                  const connection::ActiveConnection& watched, ipc::StatusResult last);

  std::pair<connection::ConnectResult, base::Error> SwitchBlockedLine(const base::Context& ctx);

  // Publishes c as the live connection unless the user disconnected, the epoch moved on or
  // ctx ended.
  bool publishRecoveryConnection(const base::Context& ctx, const connection::ActiveConnection& c, uint64_t epoch);

  // Episode, for tests.
  std::optional<AutoSwitchEpisode> episode();
  size_t watchersRunning() const { return watchers_.load(); }

  void close();

 private:
  // The steps of a claimed switch, in order; a false one ends the switch there (its closing
  // step still runs).
  struct Run;
  // The origin's settings and a fresh list that still offers it (or its pool).
  bool freshOrigin(Run& run);
  // The stalled connection is taken down as the backend's and reported.
  void handOver(Run& run);
  // The connect elsewhere (or to the origin again); err: its failure.
  bool reconnect(Run& run, base::Error& err);
  void finishSwitched(Run& run);
  void reportSwitchFailure(Run& run, const base::Error& err);
  void closeSwitch(Run& run);
  void endByPolicy(Run& run, const base::Error& err);

  App& app_;
  connection::Core& core_;
  Recovery& recovery_;
  KeepConnected& keep_;
  LadderRetry& retry_;
  const base::Clock& clock_;
  std::shared_ptr<NodeHealth> health_;

  std::optional<AutoSwitchEpisode> episode_;  // guarded by keep_'s lock

  std::atomic<size_t> watchers_{0};
  base::Context life_;
  base::CancelFunc lifeCancel_;
  base::TaskGroup tasks_;
};

}  // namespace ormel::desktop::recovery
