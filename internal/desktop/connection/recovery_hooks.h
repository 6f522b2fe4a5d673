#pragma once
// What the recovery ladder adds to the connect road. The connection core cannot depend on the
// recovery package (which runs connect sequences of the core), so it calls it through these;
// each is empty until recovery::Install sets it, and an empty one changes nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/server_info.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/desktop/server_catalogue.h"
#include "internal/ipc/records.h"

namespace ormel::desktop::connection {

struct ActiveConnection;
struct ConnectResult;

// Ties a connect's candidates to a ladder run: called before and after each candidate with its
// position from 0.
class CandidateTrace {
 public:
  virtual ~CandidateTrace() = default;
  virtual void pick(const std::string& nodeID, size_t index) = 0;
  virtual void result(const std::string& nodeID, size_t index, const base::Error& err) = 0;
  // What picked the node for this connect; empty when the trace does not know it.
  virtual std::string sourceOf(const std::string& nodeID) const = 0;
};

// The trace a connect carries in its context.
struct LadderTraceKey {
  using type = std::shared_ptr<CandidateTrace>;
};
// The connect is an automatic switch: the previous tunnel stops with the reason "auto_switch".
struct AutoSwitchKey {
  using type = bool;
};

// The attempt belongs to an auto-select run.
struct AutoSelectModeKey {
  using type = bool;
};

// Auto-select and the other-VPN check on the connect road; each empty until recovery sets it.
struct AutoSelectHooks {
  // Before the first candidate: the conflict error when another VPN holds the default route.
  std::function<base::Error(const base::Context&)> otherVPNCheck{};
  // Whether a recovery-ladder run is in progress.
  std::function<bool()> ladderRunning{};
  // One activity record of auto-select, sent in a task of its own.
  std::function<void(std::string event, std::string trigger, std::string result, std::string variant)> activity{};
  // The front end's operations.
  std::function<std::pair<ConnectResult, base::Error>(const base::Context&, std::string_view trigger)> connectAuto{};
  std::function<std::pair<ConnectResult, base::Error>(const base::Context&, bool accept)> respondPrompt{};
};

struct LadderHooks {
  // Before a manual connect takes the run lock: a running ladder run is superseded; true when
  // one was (the connect then waits a little for the lock).
  std::function<bool()> beforeManualConnect{};
  // The trace of a manual connect of the (trimmed) node id.
  std::function<std::shared_ptr<CandidateTrace>(const std::string& nodeID)> initialTrace{};
  // The candidates after the requested server of a manual connect; their sources go into the
  // trace.
  std::function<std::vector<api::GroupedServer>(const ServerSnapshot&, const api::GroupedServer& requested,
                                                CandidateTrace& trace)>
      sameRegionCandidates{};
  // The outcome of a manual connect that carried the trace, as the caller answers it.
  std::function<std::pair<ConnectResult, base::Error>(const base::Context&, CandidateTrace& trace,
                                                      const std::string& requested,
                                                      std::pair<ConnectResult, base::Error> outcome)>
      manualFinished{};
  // The user's disconnect, before the runs are cancelled.
  std::function<void()> userDisconnect{};
  // A connection was published as the live one, or the live one changed.
  std::function<void(const ActiveConnection&)> published{};
  // Replaces the core's stop for the account's policy.
  std::function<void(const base::Context&, const std::string& reason)> policyStop{};
  // A stop took the live connection (none when there was none).
  std::function<void(const std::optional<ActiveConnection>&, const std::string& trigger, const std::string& reason)>
      stopped{};
};

}  // namespace ormel::desktop::connection
