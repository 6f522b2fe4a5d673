#pragma once
// Node health reports to the backend: the independent observations of a failed initial connect
// or a stall (throttled to one per node per 10 minutes, queued in
// pending-node-observations.json while the backend cannot take them) and the quality-failure
// observation of a connect that held a quality probe. Best-effort: nothing here fails its caller.
//
// Locks: mu_ guards the throttle map and every load and save of the queue; it is never held
// across a backend call, so a flush reloads the queue before it saves and removes only what it
// sent or dropped.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/api/records_connection.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/ipc/records.h"
#include "internal/platform/http_client.h"

namespace ormel::desktop {
class App;
namespace connection {
struct ActiveConnection;
class Core;
struct RecoveryHooks;
}  // namespace connection
}  // namespace ormel::desktop

namespace ormel::desktop::recovery {

inline constexpr std::string_view kPendingObservationsFile = "pending-node-observations.json";
inline constexpr size_t kMaxPendingObservations = 20;
inline constexpr base::Duration kPendingObservationMaxAge = std::chrono::hours(24);
inline constexpr base::Duration kObservationThrottle = std::chrono::seconds(600);
inline constexpr base::Duration kObservationBudget = std::chrono::seconds(5);
inline constexpr base::Duration kQualityFailureBudget = std::chrono::seconds(2);
inline constexpr std::string_view kNodeProbeEndpoint = "/api/v1/client/node-probe";
inline constexpr base::Duration kQualityReportBudget = std::chrono::seconds(3);
// The proxy core's SOCKS5 inbound whose traffic leaves through the connected node.
inline constexpr std::string_view kQualityInbound = "127.0.0.1:10810";

struct PendingObservation {
  api::NodeObservationRequest Request{};
  base::Time CreatedAt{};
};
void to_json(base::OrderedJson& j, const PendingObservation& p);
base::Error DecodeJson(const base::Json& v, PendingObservation& p, std::string_view path);

// Queue a failed observation: a transport failure, a time-out or no network yes; a backend
// refusal only with status 500 or above.
bool shouldQueueObservation(const base::Error& err);
// A quality probe of this connect that the backend still waits for.
bool validQualityProbe(const std::optional<api::QualityProbe>& probe, std::string_view connectionID,
                       std::string_view nodeID, base::Time now);
// The stage of a status's core failure when it names one, else "https_probe_failed".
std::string observationStageOf(const ipc::StatusResult& status);

// The fixed label of an error text for the support log: "timeout", "refused", "unreachable",
// "denied", "cancelled", "proxy_handshake", "tls", "eof"; "none" for an empty text and
// "unknown" for any other.
std::string diagnosticProbeError(std::string_view text);

struct NodeHealthDeps {
  const base::Clock* clock = nullptr;
  // Empty: the queue lives in memory only.
  std::string dataDir{};
  // Null: no backend client, nothing is reported.
  std::function<base::Error(const base::Context&, const api::NodeObservationRequest&)> post{};
  // A support-log line while diagnostic logs are on.
  std::function<void(std::string_view)> log{};
  std::function<bool()> networkDown{};
  // The quality-probe report through the tunnel: the stored access token, the backend's base
  // URL tried first, its capability words, the headers' identity, the trust roots of the
  // backend client (PEM; the system's when empty) and the quality inbound ("host:port").
  std::function<base::Result<std::string>(const base::Context&)> accessToken{};
  std::function<std::string()> activeBaseURL{};
  std::function<std::vector<std::string>()> capabilities{};
  api::ClientIdentity identity{};
  std::string caPEM{};
  std::string qualityInbound{kQualityInbound};
};

// The quality-probe report's request: the probe's endpoint on the https base URL, the nine
// headers in order, the body of the probe's token and fingerprint. An error when the base URL
// does not parse or is not https.
base::Result<platform::HTTPRequest> qualityProbeRequest(const NodeHealthDeps& deps, const std::string& baseURL,
                                                        const std::string& token, const api::QualityProbe& probe,
                                                        const std::string& connectionID, const std::string& nodeID,
                                                        const std::string& deviceID);

class NodeHealth;

// Fills the connection core's node-health hooks with health, and ends health's tasks in the
// core's close (after what the close did before).
// The capture of a failed probe goes to app's support log.
void addNodeHealthHooks(connection::RecoveryHooks& h, App& app, const std::shared_ptr<NodeHealth>& health);

// The App's collaborators: its clock, data folder, diagnostic log and connection reports; the
// core's network state when there is a core.
NodeHealthDeps nodeHealthDeps(App& app, const connection::Core* core);

class NodeHealth {
 public:
  explicit NodeHealth(NodeHealthDeps deps);
  ~NodeHealth();
  NodeHealth(const NodeHealth&) = delete;
  NodeHealth& operator=(const NodeHealth&) = delete;

  // Starts reportIndependentFailure in a task of its own, unless the stage, the node or the
  // device is empty or there is no backend.
  void reportIndependentFailureAsync(std::string phase, std::string nodeID, std::string connectionID,
                                     std::string deviceID, std::string stage, base::Time occurredAt);
  void reportIndependentFailure(const std::string& phase, const std::string& nodeID, const std::string& connectionID,
                                const std::string& deviceID, const std::string& stage, base::Time occurredAt);
  // The recovery switch leaves a stalled connection; a zero since is now.
  void reportStallObservation(base::Time since, const connection::ActiveConnection& c, const ipc::StatusResult& status);
  // Sends the queue under a budget of its own; the Async form in a task of its own.
  void retryPendingObservations();
  void retryPendingObservationsAsync();
  // Posts the probe's token to the backend through the new tunnel (the quality inbound), once,
  // within 3 s; the answer is not read.
  void reportQualitySuccess(const base::Context& ctx, const std::optional<api::QualityProbe>& probe,
                            const std::string& connectionID, const std::string& nodeID, const std::string& deviceID);
  void reportQualityFailure(const base::Context& ctx, const std::optional<api::QualityProbe>& probe,
                            const std::string& connectionID, const std::string& nodeID, const std::string& deviceID,
                            const std::string& stage);

  // One independent observation per node per 10 minutes; the time is taken when one is let
  // through, whatever becomes of it.
  bool observationAllowed(const std::string& nodeID);
  void handleObservationError(const base::Error& err, const api::NodeObservationRequest& req);
  void flushPendingObservations(const base::Context& ctx);
  // The queue as stored now (tests, benchmarks).
  std::vector<PendingObservation> pending();

  // Refuses new tasks and waits for the running ones.
  void close();
  // Waits for the running tasks (tests).
  void wait() { tasks_.Wait(); }

 private:
  std::vector<PendingObservation> loadPendingObservationsLocked() const;
  base::Error savePendingObservationsLocked(const std::vector<PendingObservation>& list);
  std::string queuePath() const;
  void log(std::string_view line) const;

  const NodeHealthDeps deps_;
  std::mutex mu_;
  std::map<std::string, base::Time> observationSent_;      // guarded by mu_
  std::vector<PendingObservation> observationMemory_;      // guarded by mu_
  base::TaskGroup tasks_;
};

}  // namespace ormel::desktop::recovery
