#pragma once
// Auto-select: a connect through the backend's plan instead of a server the user picked. A run
// pre-probes the plan's candidates in parallel batches with a bare TLS handshake, tries them in
// the order the probes suggest, each within the plan's per-attempt limit and all within its
// total budget, and stops at the first connect that passes. A user-started run that ends with
// no candidate connected hands over to the recovery ladder.
//
// Also the answer to the auto-select prompt that repeated manual failures raise, the activity
// records the backend receives about both, and the refusal to connect beside another VPN.
//
// Locks: none of its own is held across a call; a run holds the connect-run lock of the core.
// Probe tasks and activity records run as the App's control tasks, so shutdown waits for them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/records_servers.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/desktop/app.h"
#include "internal/desktop/connection/core.h"

namespace ormel::desktop::recovery {

class Recovery;
using AutoSelectOutcome = std::pair<connection::ConnectResult, base::Error>;

// A TLS client handshake with host as the server name, any certificate accepted, no data sent;
// success only means that a TLS server answered there.
base::Error directTLSProbe(const base::Context& ctx, const std::string& host, int port);
// The failure means the backend itself cannot be reached (N2, N3, T1).
bool isControlPlaneUnreachable(const base::Error& err);

// The run's triggers; every other word becomes "list".
inline constexpr std::string_view kAutoTriggerList = "list", kAutoTriggerPrompt = "failure_prompt",
                                  kAutoTriggerReconnect = "auto_reconnect";
// The prompt's activity record is awaited this long; every activity record has it as its limit.
inline constexpr base::Duration kAutoActivityLimit = std::chrono::seconds(3);
// A clean-up of the service that did not settle within the run is waited for in the background.
inline constexpr base::Duration kAutoCleanupWait = std::chrono::seconds(30);
inline constexpr base::Duration kAutoCleanupBackgroundWait = std::chrono::seconds(120);

class AutoSelect {
 public:
  using Preprobe = std::function<base::Error(const base::Context&, const std::string& host, int port)>;
  using OtherVPNDetector = std::function<bool(const base::Context&)>;

  AutoSelect(App& app, connection::Core& core, Recovery& recovery);

  // Tests: a pre-probe in place of the TLS handshake; the other-VPN check (on the host network
  // the system's, over the Linux IP helper, unless replaced; none turns it off).
  void setPreprobe(Preprobe p);
  void setDetectOtherVPN(OtherVPNDetector d);

  // The front end's operations.
  AutoSelectOutcome ConnectAuto(const base::Context& ctx, std::string_view trigger);
  AutoSelectOutcome RespondAutoSelectPrompt(const base::Context& ctx, bool accept);

  // The run wrapper: the connect-run lock, the run's context, the ladder after a failure.
  AutoSelectOutcome connectAutoPool(const base::Context& ctx, std::string_view trigger, const std::string& pool);
  // One run in the caller's run context; the caller holds the connect-run lock.
  AutoSelectOutcome runAutoPool(const base::Context& ctx, std::string_view trigger, const std::string& pool);
  // The batch reordered: successful probes in completion order, then the rest in batch order.
  std::vector<api::AutoSelectCandidate> probeBatch(const base::Context& ctx,
                                                   const std::vector<api::AutoSelectCandidate>& batch,
                                                   base::Duration timeout);
  void ladderAfterAutoFailure(const base::Context& ctx, uint64_t epoch, const base::Error& err);

  // One activity record, awaited (at most 3 s); the outcome is ignored.
  void autoActivity(const std::string& event, const std::string& trigger, const std::string& result,
                    const std::string& variant);
  void autoActivityAsync(std::string event, std::string trigger, std::string result, std::string variant);
  // Another VPN holds the default route: the failed progress, the diagnostic line, the error.
  base::Error otherVPNConflict();
  // The check the connect road makes before its first candidate: the conflict or none.
  base::Error otherVPNCheck(const base::Context& ctx);
  // An auto-select run is under way: its progress neither idle nor failed.
  bool autoSelectRunning() const;

 private:
  // The plan's pool when the cache can drive a run.
  bool autoAvailable(const ServerSnapshot* snap) const;
  // Takes the connect-run lock; waits up to 5 s (every 50 ms) when asked to.
  bool lockConnectRun(const base::Context& ctx, bool wait);

  App& app_;
  connection::Core& core_;
  Recovery& recovery_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  Preprobe preprobe_;               // guarded by mu_
  OtherVPNDetector detectOtherVPN_;  // guarded by mu_
};

// Lets the App's seams, made before the App exists, reach auto-select once it is built.
struct AutoSelectSlot {
  std::mutex mu;
  std::weak_ptr<Recovery> recovery;  // guarded by mu
};
// Fills AppSeams::autoSelectRunning.
void installAutoSelectSeams(AppSeams& seams, const std::shared_ptr<AutoSelectSlot>& slot);
// The connect core's auto-select hooks, over the recovery that owns auto-select.
void installAutoSelect(const std::shared_ptr<Recovery>& r, connection::Core& core, AutoSelectSlot& slot);

}  // namespace ormel::desktop::recovery
