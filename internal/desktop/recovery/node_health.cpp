/*
 * Tells the API which nodes failed and which connections carry traffic. Recovery hooks hand events
 * to NodeHealth, which sends failure observations from background tasks, throttled per node, and
 * first tries those still queued. An observation that fails in a way that may pass goes into a
 * bounded queue, on disk or in memory, and is tried again on the next connect or report. Quality
 * reports instead run within the caller's context and are never queued. One mutex guards the queue
 * and the throttle times, and it is released while a request is in flight.
 */
#include "internal/desktop/recovery/node_health.h"

#include <filesystem>
#include <set>

#include "internal/api/api_error.h"
#include "internal/api/contract.h"
#include "internal/api/url.h"
#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/recovery/probe_diagnostics.h"
#include "internal/ids/ids.h"
#include "internal/reachability/socks5.h"

namespace ormel::desktop::recovery {

namespace fs = std::filesystem;
using base::Error;

namespace {

// The queue is at most 20 small records; a larger file is no queue of ours.
constexpr int64_t kMaxObservationFileBytes = 1 << 20;

// Eight characters are enough to follow one event through the log. substr shortens the count for a
// shorter id, so no length check is needed.
std::string shortEvent(const std::string& id) { return id.substr(0, 8); }

// The stages reportQualityFailure accepts; another value stops the report. observationStageOf can
// return only these three, so a stall report fits the set without a check.
bool isObservationStage(std::string_view stage) {
  return stage == "tcp_timeout" || stage == "reality_handshake_failed" || stage == "https_probe_failed";
}

}  // namespace

// Writes the keys DecodeJson reads back. The two must change together, since a queue saved by one
// run of the program is loaded by the next.
void to_json(base::OrderedJson& j, const PendingObservation& p) {
  j = base::ObjectWriter().Set("request", p.Request).Set("createdAt", base::FormatRFC3339Nano(p.CreatedAt.UTC())).Take();
}

Error DecodeJson(const base::Json& v, PendingObservation& p, std::string_view path) {
  return base::DecodeFresh(v, p, path, [](base::ObjectReader& r, PendingObservation& f) {
    r.Get("request", f.Request).Get("createdAt", f.CreatedAt);
  });
}

// Separates failures worth repeating from final ones. A 503 or an error without any API answer,
// such as a time-out, is queued; a 400 would only be refused again and is dropped.
bool shouldQueueObservation(const Error& err) {
  if (!err) return false;
  if (const auto a = api::AsAPIError(err)) return a->StatusCode >= 500;
  return true;
}

// A probe counts only for the connection and node it was issued for, with a token and fingerprint
// present and its expiry still ahead. Both quality reports check this before they send.
bool validQualityProbe(const std::optional<api::QualityProbe>& probe, std::string_view connectionID,
                       std::string_view nodeID, base::Time now) {
  if (!probe || probe->Token.empty() || probe->ConfigFingerprint.empty()) return false;
  if (probe->ConnectionID != connectionID || probe->NodeID != nodeID) return false;
  // qualityProbeRequest copies this endpoint into the URL, so the comparison fixes the one path
  // that can receive the bearer token.
  if (probe->Endpoint != kNodeProbeEndpoint) return false;
  auto expires = base::ParseRFC3339(probe->ExpiresAt);
  // An expiry that can't be parsed makes the probe invalid, and one equal to now has already
  // expired.
  return expires && expires->UnixNanos() > now.UnixNanos();
}

std::string observationStageOf(const ipc::StatusResult& status) {
  if (status.coreFailure == "tcp_timeout" || status.coreFailure == "reality_handshake_failed") return status.coreFailure;
  // Any core failure outside the two named ones, including none at all, counts as a failed HTTPS
  // probe, so the result is never empty.
  return "https_probe_failed";
}

// Reduces free error text to a small fixed set of labels, so the text itself, which may hold
// addresses, is never returned.
std::string diagnosticProbeError(std::string_view text) {
  if (text.empty()) return "none";
  // Tried in order: a TLS time-out is a time-out.
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"deadline exceeded", "timeout"},      {"timeout", "timeout"},
      {"timed out", "timeout"},              {"connection refused", "refused"},
      {"network is unreachable", "unreachable"}, {"no route to host", "unreachable"},
      {"permission denied", "denied"},       {"context canceled", "cancelled"},
      {"socks5", "proxy_handshake"},         {"tls", "tls"},
      {"eof", "eof"},
  };
  // The table is in lower case, so "TLS handshake timeout" is lowered first. It then matches
  // timeout before the search gets to tls.
  const std::string lower = base::ToLowerASCII(text);
  for (const auto& [contained, label] : kLabels)
    if (lower.find(contained) != std::string::npos) return std::string(label);
  return "unknown";
}

// Collects what NodeHealth needs from the App and leaves a function empty where the App lacks its
// source; users of these functions check for that. The lambdas hold the App by reference and the
// core by plain pointer, so both must outlive the result.
NodeHealthDeps nodeHealthDeps(App& app, const connection::Core* core) {
  NodeHealthDeps d;
  d.clock = &app.Clock();
  d.dataDir = app.DataDir();
  if (app.APIClient()) {
    d.post = [&app](const base::Context& ctx, const api::NodeObservationRequest& req) {
      return app.ConnectionAPI().ReportNodeObservation(ctx, req);
    };
  }
  d.log = [&app](std::string_view line) { app.writeDiagnosticLog(line); };
  // Without a core there is no check, and reports go ahead as if the network were up.
  if (core) d.networkDown = [core] { return core->networkUnavailable(); };
  if (app.TokenStore()) {
    d.accessToken = [&app](const base::Context& ctx) { return app.TokenStore()->LoadToken(ctx); };
  }
  if (auto client = app.APIClient()) {
    d.activeBaseURL = [client] { return client->ActiveBaseURL(); };
    d.capabilities = [client] { return client->Capabilities(); };
    if (client->HTTPClient()) d.caPEM = client->HTTPClient()->Options().ca_pem;
  }
  d.identity = app.Identity();
  // An empty setting must not overwrite the default inbound that the struct already holds.
  if (!app.QualityInbound().empty()) d.qualityInbound = app.QualityInbound();
  return d;
}

// Builds the request that proves a connection works. It fails on a base URL that can't be parsed
// or isn't https, and the caller then sends nothing.
base::Result<platform::HTTPRequest> qualityProbeRequest(const NodeHealthDeps& deps, const std::string& baseURL,
                                                        const std::string& token, const api::QualityProbe& probe,
                                                        const std::string& connectionID, const std::string& nodeID,
                                                        const std::string& deviceID) {
  auto u = api::ParseURL(baseURL);
  if (!u) return base::Fail(u.error());
  // The token must never cross the tunnel's node in the clear.
  if (u->Scheme != "https") return base::Fail(base::errors::Errorf("quality probe needs https, not {}", u->Scheme));
  // The path is replaced, not extended: a base path such as /v1 is gone afterwards. Query and
  // fragment are cleared so that nothing else of the base URL's tail is sent.
  u->Path = probe.Endpoint;
  u->RawQuery.clear();
  u->ForceQuery = false;
  u->Fragment.clear();
  api::NodeProbeRequest body{.Token = probe.Token,
                             .ConnectionID = connectionID,
                             .NodeID = nodeID,
                             .DeviceID = deviceID,
                             .ConfigFingerprint = probe.ConfigFingerprint};
  platform::HTTPRequest req;
  req.method = "POST";
  req.url = u->String();
  // Following a redirect could carry the bearer token and the probe token to another address.
  req.follow_redirects = false;
  req.body = base::OrderedJson(body).dump();
  std::vector<std::string> caps = deps.capabilities ? deps.capabilities() : std::vector<std::string>{};
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Authorization", "Bearer " + token);
  req.headers.Add("X-Client-Product", deps.identity.Product);
  req.headers.Add("X-Client-Platform", deps.identity.Platform);
  req.headers.Add("X-Client-Channel", "direct");
  req.headers.Add("X-Client-Version", deps.identity.AppVersion);
  req.headers.Add("X-Client-Capabilities", base::Join(caps, ","));
  req.headers.Add("X-Device-ID", deviceID);
  req.headers.Add("X-Device-Anchor", api::DeviceAnchor(deviceID));
  return req;
}

// Each lambda shares ownership of health, so it lives as long as the hooks do. The App is held by
// reference and has to outlive them.
void addNodeHealthHooks(connection::RecoveryHooks& h, App& app, const std::shared_ptr<NodeHealth>& health) {
  h.probeFailed = [&app](const base::Context& ctx, const reachability::Result& probe) {
    captureProbeFailureDiagnostics(app, ctx, probe);
  };
  h.qualitySuccess = [health](const base::Context& ctx, const std::optional<api::QualityProbe>& probe,
                              const std::string& connectionID, const std::string& nodeID,
                              const std::string& deviceID) {
    health->reportQualitySuccess(ctx, probe, connectionID, nodeID, deviceID);
  };
  h.qualityFailure = [health](const base::Context& ctx, const std::optional<api::QualityProbe>& probe,
                              const std::string& connectionID, const std::string& nodeID, const std::string& deviceID,
                              const std::string& stage) {
    health->reportQualityFailure(ctx, probe, connectionID, nodeID, deviceID, stage);
  };
  // There is no connection yet at this point, so the connection id is passed empty.
  h.initialConnectFailure = [health](std::string nodeID, std::string deviceID, std::string stage, base::Time at) {
    health->reportIndependentFailureAsync("initial_connect", std::move(nodeID), "", std::move(deviceID),
                                          std::move(stage), at);
  };
  // A new connection is a good moment to send what earlier failures left in the queue.
  h.connected = [health] { health->retryPendingObservationsAsync(); };
  // Moves the existing close hook into the new one before the assignment replaces it, so both run:
  // the earlier hook first, then this one.
  h.close = [before = std::move(h.close), health] {
    if (before) before();
    health->close();
  };
}

NodeHealth::NodeHealth(NodeHealthDeps deps) : deps_(std::move(deps)) {}

// The tasks capture this, so they are closed before the members they use are destroyed.
NodeHealth::~NodeHealth() { close(); }

// Reached from the close hook and again from the destructor, so closing has to bear being
// repeated.
void NodeHealth::close() { tasks_.Close(); }

void NodeHealth::log(std::string_view line) const {
  if (deps_.log) deps_.log(line);
}

// No data directory gives an empty path; loading and saving test for that case first and use
// memory instead.
std::string NodeHealth::queuePath() const {
  return deps_.dataDir.empty() ? std::string() : (fs::path(deps_.dataDir) / kPendingObservationsFile).string();
}

// Checks its input before it starts a task, then moves the strings in, because the task may
// outlive the caller's copies. The time comes from the caller, so it marks the failure and not the
// moment of sending.
void NodeHealth::reportIndependentFailureAsync(std::string phase, std::string nodeID, std::string connectionID,
                                               std::string deviceID, std::string stage, base::Time occurredAt) {
  if (stage.empty() || nodeID.empty() || deviceID.empty() || !deps_.post) return;
  (void)tasks_.Go([this, phase = std::move(phase), nodeID = std::move(nodeID), connectionID = std::move(connectionID),
                   deviceID = std::move(deviceID), stage = std::move(stage), occurredAt] {
    reportIndependentFailure(phase, nodeID, connectionID, deviceID, stage, occurredAt);
  });
}

void NodeHealth::reportIndependentFailure(const std::string& phase, const std::string& nodeID,
                                          const std::string& connectionID, const std::string& deviceID,
                                          const std::string& stage, base::Time occurredAt) {
  if (!deps_.post) return;
  // With the local network down the failure says nothing about the node. This must come before
  // observationAllowed, which records a time and would otherwise block the node's next real
  // report.
  if (deps_.networkDown && deps_.networkDown()) return;
  if (!observationAllowed(nodeID)) return;
  api::NodeObservationRequest req;
  req.EventID = ids::NewUUID();
  // Only a stall happens on an established connection; for other phases the id stays unset even if
  // one was passed.
  if (phase == "in_session_stall") req.ConnectionID = connectionID;
  req.NodeID = nodeID;
  req.FailureStage = stage;
  req.Outcome = "failed";
  req.DeviceID = deviceID;
  req.Phase = phase;
  req.OccurredAt = base::FormatRFC3339(occurredAt.UTC());

  // One budget for the queue and this observation together.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kObservationBudget, deps_.clock);
  // Older observations go first. Time they use is gone for the new one, which is then posted with
  // whatever is left of the budget.
  flushPendingObservations(ctx);
  Error err = deps_.post(ctx, req);
  cancel();
  if (err) {
    handleObservationError(err, req);
    return;
  }
  log("node observation sent phase=" + phase + " stage=" + stage + " event=" + shortEvent(req.EventID));
}

// Skips free shared nodes and turns a stall into an observation. A zero start time is replaced by
// now, so the record does not carry an empty time.
void NodeHealth::reportStallObservation(base::Time since, const connection::ActiveConnection& c,
                                        const ipc::StatusResult& status) {
  if (c.Category == app::kCategoryFreeShared) return;
  if (since.IsZero()) since = deps_.clock->Now();
  reportIndependentFailureAsync("in_session_stall", c.NodeID, c.ConnectionID, c.DeviceID, observationStageOf(status),
                                since);
}

// Sends only what is queued, under the same time budget as a new report, and does nothing while
// the network is down.
void NodeHealth::retryPendingObservations() {
  if (!deps_.post || (deps_.networkDown && deps_.networkDown())) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kObservationBudget, deps_.clock);
  flushPendingObservations(ctx);
  cancel();
}

void NodeHealth::retryPendingObservationsAsync() {
  (void)tasks_.Go([this] { retryPendingObservations(); });
}

// Sends the probe through the tunnel, so its arrival shows that traffic passes. A missing token,
// base URL or valid probe ends it silently, as the connection itself does not depend on this
// report.
void NodeHealth::reportQualitySuccess(const base::Context& ctx, const std::optional<api::QualityProbe>& probe,
                                      const std::string& connectionID, const std::string& nodeID,
                                      const std::string& deviceID) {
  if (!validQualityProbe(probe, connectionID, nodeID, deps_.clock->Now()) || ctx.Err()) return;
  if (!deps_.accessToken || !deps_.activeBaseURL) return;
  auto token = deps_.accessToken(ctx);
  if (!token || token->empty()) return;
  auto req = qualityProbeRequest(deps_, deps_.activeBaseURL(), *token, *probe, connectionID, nodeID, deviceID);
  if (!req) return;

  platform::HTTPClientOptions o;
  o.timeout = kQualityReportBudget;
  o.ca_pem = deps_.caPEM;
  o.proxy = [](const std::string&) -> base::Result<std::string> { return std::string(); };
  // Connects through the quality inbound instead of directly; a direct connection would bypass the
  // tunnel and prove nothing about it.
  o.dial = [dial = reachability::SOCKS5Dialer(deps_.qualityInbound)](const base::Context& c,
                                                                     const platform::DialTarget& t) {
    return dial(c, "tcp", base::JoinHostPort(t.host, std::to_string(t.port)));
  };
  platform::HTTPClient client(std::move(o));
  // The limit sits on the context as well as in the client options, so cancelling the caller's
  // context also ends the request. The outcome is ignored and not retried.
  auto [c, cancel] = base::WithTimeout(ctx, kQualityReportBudget, deps_.clock);
  (void)client.Do(c, *req);
  cancel();
  // The client serves this one request, so a connection kept for reuse would have no further use.
  client.CloseIdleConnections();
}

// Posts through the API client, not through the tunnel that has just failed. An error is ignored
// and nothing is queued, unlike for independent failures.
void NodeHealth::reportQualityFailure(const base::Context& ctx, const std::optional<api::QualityProbe>& probe,
                                      const std::string& connectionID, const std::string& nodeID,
                                      const std::string& deviceID, const std::string& stage) {
  if (!deps_.post || !validQualityProbe(probe, connectionID, nodeID, deps_.clock->Now()) || ctx.Err()) return;
  if (deps_.networkDown && deps_.networkDown()) return;
  if (!isObservationStage(stage)) return;
  api::NodeObservationRequest req;
  req.EventID = ids::NewUUID();
  req.ConnectionID = connectionID;
  req.NodeID = nodeID;
  // Names the exact configuration that failed, which an observation outside a probe does not have.
  req.ConfigFingerprint = probe->ConfigFingerprint;
  req.FailureStage = stage;
  req.Outcome = "failed";
  req.DeviceID = deviceID;
  auto [c, cancel] = base::WithTimeout(ctx, kQualityFailureBudget, deps_.clock);
  (void)deps_.post(c, req);
  cancel();
}

// Checks and records under one lock, so two tasks for the same node can't both pass. The time is
// noted before sending, so a failed post also uses up the slot; the queue is what brings that
// observation back.
bool NodeHealth::observationAllowed(const std::string& nodeID) {
  std::lock_guard lk(mu_);
  const base::Time now = deps_.clock->Now();
  auto it = observationSent_.find(nodeID);
  // An interval exactly equal to the throttle is long enough and passes.
  if (it != observationSent_.end() && now.Sub(it->second) < kObservationThrottle) return false;
  observationSent_[nodeID] = now;
  return true;
}

void NodeHealth::handleObservationError(const Error& err, const api::NodeObservationRequest& req) {
  if (!shouldQueueObservation(err)) {
    log("node observation dropped event=" + shortEvent(req.EventID));
    return;
  }
  // Declared outside the locked block so that the logging below happens after the mutex is
  // released.
  Error saveErr;
  {
    std::lock_guard lk(mu_);
    std::vector<PendingObservation> list = loadPendingObservationsLocked();
    for (const auto& p : list)
      if (p.Request.EventID == req.EventID) return;
    list.push_back({req, deps_.clock->Now().UTC()});
    // Drops from the front, where the oldest entries are. With a limit of 20, a list of 21 loses
    // one; the size check also keeps the iterator arithmetic inside the list.
    if (list.size() > kMaxPendingObservations) list.erase(list.begin(), list.end() - kMaxPendingObservations);
    saveErr = savePendingObservationsLocked(list);
  }
  if (saveErr) {
    log("node observation not queued event=" + shortEvent(req.EventID) + ": " + saveErr.Message());
    return;
  }
  log("node observation queued event=" + shortEvent(req.EventID));
}

// Works in three steps: copy the queue under the lock, send without it, then lock again and remove
// what was settled. Holding the mutex while posting would block every other report for the length
// of a request.
void NodeHealth::flushPendingObservations(const base::Context& ctx) {
  std::vector<PendingObservation> list;
  {
    std::lock_guard lk(mu_);
    list = loadPendingObservationsLocked();
  }
  if (list.empty() || !deps_.post) return;
  // What leaves the queue, by event id: the entries another task adds while this one sends
  // are not in the list and so stay.
  std::set<std::string> settled;
  const base::Time now = deps_.clock->Now();
  for (const auto& p : list) {
    // Loading from disk already leaves out old entries, but the memory queue is returned as it is,
    // so this check is what ages those out.
    if (now.Sub(p.CreatedAt) > kPendingObservationMaxAge) {
      settled.insert(p.Request.EventID);
      continue;
    }
    Error err = deps_.post(ctx, p.Request);
    // A failure that may pass would probably hit the next entry too, so sending stops and the rest
    // stay queued. A success or a final refusal such as a 400 settles the entry.
    if (err && shouldQueueObservation(err)) break;
    settled.insert(p.Request.EventID);
  }
  std::lock_guard lk(mu_);
  // Reads the queue again instead of saving the first copy, which would erase anything added
  // during sending.
  std::vector<PendingObservation> current = loadPendingObservationsLocked();
  std::vector<PendingObservation> kept;
  for (auto& p : current)
    if (!settled.count(p.Request.EventID)) kept.push_back(std::move(p));
  if (Error e = savePendingObservationsLocked(kept)) log("node observations not saved: " + e.Message());
}

std::vector<PendingObservation> NodeHealth::pending() {
  std::lock_guard lk(mu_);
  return loadPendingObservationsLocked();
}

// The caller must hold the mutex. A missing, unreadable or malformed file counts as an empty
// queue, so a damaged one can't stop reporting.
std::vector<PendingObservation> NodeHealth::loadPendingObservationsLocked() const {
  if (deps_.dataDir.empty()) return observationMemory_;
  std::vector<PendingObservation> out;
  auto data = base::ReadStateFile(queuePath(), {.skip_bom = true, .max_bytes = kMaxObservationFileBytes});
  if (!data) return out;
  auto j = base::Parse(*data);
  if (!j || !j->is_array()) return out;
  const base::Time now = deps_.clock->Now();
  for (size_t i = 0; i < j->size(); ++i) {
    PendingObservation p;
    // One entry that doesn't decode discards the whole list, including those read before it; the
    // queue is never partly trusted.
    if (DecodeJson((*j)[i], p, "[" + std::to_string(i) + "]")) return {};
    if (now.Sub(p.CreatedAt) > kPendingObservationMaxAge) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// The caller must hold the mutex. The list passed in replaces the stored one completely, so it has
// to contain each entry that should stay.
Error NodeHealth::savePendingObservationsLocked(const std::vector<PendingObservation>& list) {
  if (deps_.dataDir.empty()) {
    observationMemory_ = list;
    return {};
  }
  // An empty queue is stored as no file at all, which loading reads as an empty list.
  if (list.empty()) return base::Remove(queuePath());
  if (Error e = base::MkdirAll(deps_.dataDir, 0700)) return e;
  base::OrderedJson j = base::OrderedJson::array();
  for (const auto& p : list) j.push_back(p);
  // Readable by the owner only, as the entries contain device and connection ids.
  return base::WriteStateFile(queuePath(), j.dump(), 0600);
}

}  // namespace ormel::desktop::recovery
