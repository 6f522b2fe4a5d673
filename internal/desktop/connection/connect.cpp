// The connect run: the staged checks before a connect, the candidate sequence, one candidate's
// connect with its clean-up, and the connect report.

#include <algorithm>

#include <fmt/format.h>

#include "internal/api/api_error.h"
#include "internal/app/access_policy.h"
#include "internal/app/connection_gate.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/connection/direct_address.h"
#include "internal/desktop/connection/fast_switch.h"
#include "internal/desktop/info_output.h"
#include "internal/desktop/server_output.h"
#include "internal/ids/ids.h"
#include "internal/networkstatus/state.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"
#include "internal/platform/folders.h"
#include "internal/reachability/socks5.h"
#include "internal/service/network/localnet/discovery.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

namespace {

// Runs fn when the scope ends.
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() {
    if (fn) fn();
  }
};

const api::GroupedServer* findNode(const ServerSnapshot* snap, std::string_view nodeID) {
  if (!snap) return nullptr;
  for (const auto& s : snap->response.Servers)
    if (app::NodeID(s) == nodeID) return &s;
  return nullptr;
}

Error nodeNotFoundError(std::string_view nodeID) {
  AppError a;
  a.Kind = "node_not_found";
  a.MessageText = "node not found";
  a.NodeID = std::string(nodeID);
  return a.Err();
}

}  // namespace

bool prohibitedRecoveryError(const Error& err) {
  if (!err) return false;
  const AppError a = translate(err);
  for (std::string_view k : {"maintenance", "access_denied", "forced_update", "traffic_exceeded", "upgrade_required",
                             "device_limit_exceeded"}) {
    if (a.Kind == k) return true;
  }
  const auto api = api::AsAPIError(err);
  return api && (api->StatusCode == 401 || api->StatusCode == 403);
}

namespace {

bool isNetworkFailure(const Error& err) { return errors::As<networkstatus::Failure>(err) != nullptr; }

int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::shared_ptr<ReportingConnect> reportingOf(const base::Context& ctx) {
  auto rc = ctx.Value<ReportingConnectKey>();
  return rc ? *rc : nullptr;
}

void reportingStage(const base::Context& ctx, std::string_view stage) {
  if (auto rc = reportingOf(ctx)) {
    std::lock_guard lk(rc->mu);
    rc->stage = std::string(stage);
  }
}

}  // namespace

void Core::setReportingHooks(ReportingHooks h) {
  std::lock_guard lk(hooksMu_);
  reporting_ = std::move(h);
}

ReportingHooks Core::reportingHooks() const {
  std::lock_guard lk(hooksMu_);
  return reporting_;
}

base::Context Core::beginReportingConnect(const base::Context& ctx, std::string_view mode,
                                          std::shared_ptr<ReportingConnect>* out) {
  auto rc = std::make_shared<ReportingConnect>();
  rc->mode = std::string(mode);
  rc->stage = "config";
  rc->started = clock_.Now();
  if (auto begun = reportingHooks().begun) begun(*rc);
  if (out) *out = rc;
  return base::WithValue<ReportingConnectKey>(ctx, rc);
}

void Core::reportingConnectFailed(const base::Context& ctx, const std::shared_ptr<ReportingConnect>& rc,
                                  const Error& err) {
  if (!rc || !err) return;
  {
    std::lock_guard lk(rc->mu);
    rc->failure = err;
  }
  if (auto failed = reportingHooks().failed) failed(ctx, *rc, err);
}

Error Core::classifyConnectFailure(const base::Context& ctx, const Error& err) const {
  if (!err || !app_.APIClient()) return err;
  if (errors::Is(err, ErrProbeFailed) || errors::Is(err, ErrCleanupIncomplete) || errors::Is(err, base::Canceled) ||
      errors::Is(err, app::ErrLoginRequired) || isNetworkFailure(err) || errors::As<AppError>(err) ||
      errors::As<api::APIError>(err)) {
    return err;
  }
  // The tunnel service is not the network: its failure is no verdict on the backend's reach.
  if (errors::Is(err, ipc::ErrServiceUnavailable)) return err;
  Error c = app_.APIClient()->ClassifyFailure(ctx, err);
  return isNetworkFailure(c) ? c : err;
}

Error Core::classifyTunnelStartFailure(const base::Context& ctx, const Error& err) const {
  if (errors::Is(err, ipc::ErrRequestTooLarge)) return requestTooLargeAsConfigurationError(err);
  if (!app_.APIClient() || errors::Is(err, ipc::ErrServiceUnavailable)) return wrapError(err);
  Error c = app_.APIClient()->ClassifyFailure(ctx, err);
  if (isNetworkFailure(c)) return c;
  if (errors::Is(c, base::Canceled)) return wrapError(c);
  auto f = std::make_shared<networkstatus::Failure>();
  f->code = "V1";
  if (const auto& src = app_.NetworkSource()) f->state = src->Snapshot();
  f->entry = app_.APIClient()->ActiveBaseURL();
  f->cause = err;
  return Error(f);
}

void Core::recordPreflightFailure(std::string_view stage, const Error& err) {
  if (!err) return;
  const AppError a = translate(err);
  nlohmann::json::object_t fields{{"stage", std::string(stage)},
                                  {"kind", a.Kind},
                                  {"network_code", a.NetworkCode},
                                  {"reason", a.Reason},
                                  {"err_type", err.Node() ? typeid(*err.Node()).name() : "nullptr"}};
  if (auto snap = app_.Servers().current()) {
    fields["snapshot_age_ms"] = wholeMs(clock_.Since(snap->fetchedAt));
    fields["snapshot_user_matches"] = snap->userID == app_.Session().Current().UserID;
  }
  record("warn", "connect", "connect_preflight_failed", "", "", std::move(fields));
}

std::pair<ConnectResult, Error> Core::connectRequestedNode(const base::Context& ctx, std::string_view nodeID,
                                                           bool manual) {
  // A manual connect ends a network pause; a reconnect it cancels gives the run back soon.
  const bool pauseReconnecting = manual && network_.endPause();
  const bool superseded = (manual && ladder_.beforeManualConnect && ladder_.beforeManualConnect()) || pauseReconnecting;
  const uint64_t epoch = control_.currentEpoch();
  if (!lockConnectRun(superseded)) {
    AppError busy;
    busy.Kind = "service_unavailable";
    busy.MessageText = "connection already in progress";
    return {{}, busy.Err()};
  }
  ScopeExit unlock{[this] { unlockConnectRun(); }};
  auto begun = control_.beginRun(ctx, manual, epoch);
  if (!begun) return {{}, begun.error()};
  ScopeExit release{begun->release};
  std::shared_ptr<ReportingConnect> rc;
  base::Context rctx = beginReportingConnect(begun->ctx, "manual", &rc);
  std::shared_ptr<CandidateTrace> trace;
  if (manual && ladder_.initialTrace) {
    trace = ladder_.initialTrace(base::TrimSpace(nodeID));
    rctx = base::WithValue<LadderTraceKey>(rctx, trace);
  }
  auto out = connectNode(rctx, nodeID);
  if (trace && ladder_.manualFinished) out = ladder_.manualFinished(rctx, *trace, base::TrimSpace(nodeID), out);
  // Counted once the ladder had its say: a run it goes on with holds the prompt back.
  manualResult(rctx, out.second);
  reportingConnectFailed(rctx, rc, out.second);
  return out;
}

std::pair<ConnectResult, Error> Core::connectNode(const base::Context& ctx, std::string_view rawID) {
  std::string stage = "network_check";
  auto fail = [&](Error e) -> std::pair<ConnectResult, Error> {
    if (e && stage != "sequence" && !ctx.Err()) recordPreflightFailure(stage, e);
    return {{}, e};
  };
  auto translated = [&](const Error& e) { return wrapError(classifyConnectFailure(ctx, e)); };

  if (Error e = app_.APIClient()->CheckNetwork(ctx)) return fail(e);
  const std::string nodeID(base::TrimSpace(rawID));
  app_.writeDiagnosticLog("connect requested node_id=" + nodeID);

  stage = "config";
  if (Error e = app_.connectionBlockedByConfig()) return fail(e);

  stage = "session";
  if (auto s = app_.Session().EnsureSession(ctx); !s) return fail(translated(s.error()));

  stage = "servers";
  auto [snap, snapErr] = app_.Servers().snapshot(ctx, false);
  if (!snap) return fail(translated(snapErr));
  const api::GroupedServer* server = findNode(snap.get(), nodeID);
  const bool inFirst = server != nullptr;
  if (!server) {
    auto [fresh, freshErr] = app_.Servers().snapshot(ctx, true);
    if (!fresh) return fail(translated(freshErr));
    snap = fresh;
    snapErr = freshErr;
    server = findNode(snap.get(), nodeID);
    if (!server) return fail(freshErr ? translated(freshErr) : nodeNotFoundError(nodeID));
  }

  stage = "authorize";
  if (inFirst && !snapErr && authorizeNode(*snap, *server)) {
    auto [fresh, freshErr] = app_.Servers().snapshot(ctx, true);
    if (freshErr || !fresh) return fail(translated(freshErr ? freshErr : nodeNotFoundError(nodeID)));
    snap = fresh;
    server = findNode(snap.get(), nodeID);
    if (!server) return fail(nodeNotFoundError(nodeID));
  } else if (snapErr) {
    // An older list came back with the error: usable unless the network itself failed.
    if (Error c = classifyConnectFailure(ctx, snapErr); isNetworkFailure(c)) return fail(c);
  }
  if (Error e = authorizeNode(*snap, *server)) return fail(e);

  stage = "sequence";
  const api::GroupedServer chosen = *server;
  std::vector<api::GroupedServer> candidates;
  const auto trace = ctx.Value<LadderTraceKey>();
  if (trace && *trace && ladder_.sameRegionCandidates) {
    candidates = ladder_.sameRegionCandidates(*snap, chosen, **trace);
    candidates.insert(candidates.begin(), chosen);
  } else {
    candidates = switchCandidates(*snap, chosen);
  }
  auto [result, err] = connectSequence(ctx, *snap, candidates, false);
  if (ctx.Err() && !prohibitedRecoveryError(err)) {
    setProgress([](ConnectProgress& p) { p = ConnectProgress{.Phase = "idle"}; });
    return {result, wrapError(ctx.Err())};
  }
  return {result, err};
}

Error Core::authorizeNode(const ServerSnapshot& snap, const api::GroupedServer& server) const {
  const app::NodeCategory category = app::categoryOfDisplay(server.Display);
  const app::AccessDecision d = app::EvaluateNodeAccess(snap.access, server);
  if (d.allowed) {
    if (category == app::kCategoryIndependentPro || category == app::kCategoryIndependentFree ||
        category == app::kCategoryLegacy) {
      auto [state, present] = app_.Traffic().Current();
      if (present) {
        if (Error g = app::ConnectionGate(true, state)) {
          AppError a;
          a.Kind = "traffic_exceeded";
          a.Reason = "traffic_exceeded";
          a.MessageText = g.Message();
          return a.Err();
        }
      }
    }
    return {};
  }
  AppError a;
  a.Kind = d.reason == app::kReasonTrafficExceeded ? "traffic_exceeded" : "access_denied";
  a.Reason = d.reason;
  a.UpgradePrompt = d.upgradePrompt;
  a.NodeID = app::NodeID(server);
  a.MessageText = "connection not allowed: " + d.reason;
  return a.Err();
}

std::vector<api::GroupedServer> Core::switchCandidates(const ServerSnapshot& snap, const api::GroupedServer& server) {
  std::vector<api::GroupedServer> out{server};
  if (app::IsWireGuardServer(server)) return out;
  const std::string nodeID = app::NodeID(server);
  const app::Section* section = nullptr;
  size_t at = 0;
  for (const auto& s : snap.sections) {
    for (size_t i = 0; i < s.Servers.size() && !section; ++i) {
      if (app::NodeID(s.Servers[i]) == nodeID) {
        section = &s;
        at = i;
      }
    }
    if (section) break;
  }
  if (!section) return out;
  std::vector<const api::GroupedServer*> order;
  for (size_t i = at + 1; i < section->Servers.size(); ++i) order.push_back(&section->Servers[i]);
  for (size_t i = 0; i < at; ++i) order.push_back(&section->Servers[i]);
  for (const api::GroupedServer* s : order) {
    if (out.size() >= 3) break;
    if (s->Locked || app_.FailureMemory().IsRecent(app::NodeID(*s)) || app::IsWireGuardServer(*s)) continue;
    if (!app::EvaluateAccess(snap.access, app::categoryOfDisplay(s->Display), s->Locked).allowed) continue;
    out.push_back(*s);
  }
  return out;
}

Error Core::ensureTunnelIdle(const base::Context& ctx) {
  const auto autoSwitch = ctx.Value<AutoSwitchKey>();
  const std::string reason = autoSwitch && *autoSwitch ? "auto_switch" : "user";
  return attempts_.ensureTunnelIdle(
      ctx, [this, &reason](const base::Context& c) { return stopTunnel(c, "switching", reason).second; },
      [this, &ctx](const ipc::StatusResult& st) { settleOrphanedConnection(ctx, st); });
}

std::pair<ConnectResult, Error> Core::connectSequence(const base::Context& parent, const ServerSnapshot& snap,
                                                      const std::vector<api::GroupedServer>& candidates,
                                                      bool callerSwitch) {
  base::Context ctx = parent;
  std::shared_ptr<ReportingConnect> quick;
  if (!reportingOf(ctx)) ctx = beginReportingConnect(ctx, "quick", &quick);
  auto out = [&]() -> std::pair<ConnectResult, Error> {
    if (Error e = ensureTunnelIdle(ctx)) {
      recordPreflightFailure("tunnel_idle", e);
      return {{}, wrapError(classifyConnectFailure(ctx, e))};
    }
    if (const AutoSelectHooks h = autoSelectHooks(); h.otherVPNCheck) {
      if (Error e = h.otherVPNCheck(ctx)) return {{}, e};
    }
    int tried = 0;
    const auto traced = ctx.Value<LadderTraceKey>();
    CandidateTrace* trace = traced ? traced->get() : nullptr;
    const std::string startedAt = base::FormatRFC3339(clock_.Now());
    Error last;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const api::GroupedServer& c = candidates[i];
      ++tried;
      setProgress([&](ConnectProgress& p) {
        p = ConnectProgress{.Phase = "configuring",
                            .NodeID = app::NodeID(c),
                            .NodeName = localizedServerName(c.Name, c.NameI18n),
                            .Attempt = static_cast<int>(i) + 1,
                            .TriedNodes = tried,
                            .Switching = i > 0,
                            .StartedAt = startedAt};
      });
      if (trace) trace->pick(app::NodeID(c), i);
      auto [r, err] = connectOnce(ctx, snap, i > 0, c);
      if (trace) trace->result(app::NodeID(c), i, err);
      if (!err) {
        if (callerSwitch) {
          if (auto count = recoveryHooks().recordAutomaticSwitches) count(1);
        }
        setProgress([](ConnectProgress& p) { p = ConnectProgress{.Phase = "idle"}; });
        app_.writeDiagnosticLog(fmt::format("connect completed node_id={} switched={}", app::NodeID(c),
                                            i > 0 ? "true" : "false"));
        r.Switched = i > 0;
        r.TriedNodes = tried;
        return {r, {}};
      }
      last = err;
      if (!errors::Is(err, ErrProbeFailed)) break;
      std::vector<std::string> ids;
      for (const auto& cand : candidates) ids.push_back(app::NodeID(cand));
      if (auto fields = initialFastSwitchRecord(err, app::NodeID(c), i, ids)) {
        record("info", "connect", "initial_fast_switch", app::NodeID(c), "", std::move(*fields));
      }
      app_.FailureMemory().Record(app::NodeID(c));
      if (ctx.Err()) break;
      if (i + 1 < candidates.size()) {
        setProgress([](ConnectProgress& p) {
          p.Phase = "switching";
          p.Switching = true;
        });
      }
    }
    setProgress([&](ConnectProgress& p) { p = ConnectProgress{.Phase = "failed", .TriedNodes = tried}; });
    ConnectResult r;
    r.TriedNodes = tried;
    if (errors::Is(last, ErrProbeFailed) && !ctx.Err()) {
      AppError a;
      a.Kind = "probe_failed";
      a.NetworkCode = "V1";
      a.HelpID = 47;
      a.MessageText = "节点暂时无法连接";
      a.Retryable = true;
      a.TriedNodes = tried;
      return {r, a.Err()};
    }
    return {r, wrapError(last)};
  }();
  reportingConnectFailed(ctx, quick, out.second);
  return out;
}

SessionFacts prepareConnectionSession(const base::Context& ctx, const App& app) {
  SessionFacts f;
  if (!app.HostNetwork()) return f;
  f.sendThrough = app.resolveDirectAddress(ctx);
  auto registry =
      platform::NewFileRegistry(std::filesystem::path(platform::ProgramDataDir()) / "Koravi VPN" / "registry");
  service::network::localnet::Discovery d{platform::NewLinuxIPHelper(registry), registry, {}};
  f.prefixes = service::network::localnet::LocalNetworkPrefixes(d);
  f.searchDomains = service::network::localnet::LocalDNSSearchDomains(d);
  return f;
}

reachability::Result Core::runTunnelProbe(const base::Context& ctx, bool direct) const {
  const std::vector<std::string> targets = app_.AppConfig()->Current().ProbeTargets;
  if (const ProbeRunner& runner = app_.probeRunner()) return runner(ctx, targets);
  reachability::Prober p;
  p.Targets = targets;
  p.Clock = &clock_;
  if (!direct) p.Dial = reachability::SOCKS5Dialer(fmt::format("{}:{}", kLocalProxyHost, kLocalProxyPort));
  return p.Run(ctx);
}

std::pair<ConnectResult, Error> Core::connectOnce(const base::Context& ctx, const ServerSnapshot& snap, bool switched,
                                                  const api::GroupedServer& server, const SessionFacts* given) {
  const SessionFacts facts = given ? *given : prepareConnectionSession(ctx, app_);
  const std::string nodeID = app::NodeID(server);
  const app::NodeCategory category = app::categoryOfDisplay(server.Display);
  const uint64_t generation = app_.sessionGeneration();
  if (auto rc = reportingOf(ctx)) {
    int attempt;
    {
      std::lock_guard lk(progressMu_);
      attempt = progress_.Attempt;
    }
    std::lock_guard lk(rc->mu);
    rc->stage = "config";
    rc->attempt = std::clamp(attempt, 1, 3);
    rc->nodeType = category;
  }
  const base::Time start = clock_.Now();
  record("info", "connect", "connect_start", nodeID, "", {{"budget_ms", 0}});
  std::string connAtStart;
  auto finish = [&](ConnectResult r, Error e) -> std::pair<ConnectResult, Error> {
    nlohmann::json::object_t fields{{"elapsed_ms", wholeMs(clock_.Since(start))}, {"budget_ms", 0}};
    if (e) {
      fields["deadline_exceeded"] = errors::Is(ctx.Err(), base::DeadlineExceeded);
      fields["probe_failed"] = errors::Is(e, ErrProbeFailed);
    }
    record(e ? "error" : "info", "connect", e ? "connect_failed" : "connect_ok", nodeID, connAtStart,
           std::move(fields));
    if (!e) {
      if (auto succeeded = reportingHooks().succeeded) succeeded(ctx, reportingOf(ctx).get(), server);
    }
    return {e ? ConnectResult{} : std::move(r), e};
  };

  auto settings = app_.loadDesktopSettings();
  const DesktopSettingsOutput s = settings ? *settings : DesktopSettingsOutput{};
  config::ProxyCoreBuilder builder;
  builder.AllowLAN = s.AllowLANEnabled;
  builder.KillSwitch = s.KillSwitchEnabled;
  builder.DNSServers = dnsServersForOption(s.DNSOption);
  builder.LocalNetworkPrefixes = facts.prefixes;
  builder.LocalDNSSearchDomains = facts.searchDomains;
  builder.DirectSendThrough = facts.sendThrough;
  const app::ConnectionPreparer preparer = app_.Preparer().WithProxyCoreBuilder(builder);
  if (Error e = ctx.Err()) return finish({}, e);

  const auto autoMode = ctx.Value<AutoSelectModeKey>();
  const bool autoSelect = autoMode && *autoMode;
  const uint64_t index = evidence_.beginConnectionAttempt(nodeID, autoSelect ? "auto" : "manual", clock_.Now());
  std::optional<app::ConnectionPreparation> prep;
  Error prepErr = app_.authed(ctx, app::EndpointClass::Write, [&](const base::Context& c) -> Error {
    auto r = preparer.Prepare(c, nodeID);
    if (!r) return r.error();
    prep = std::move(*r);
    return {};
  });
  evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) { r.ConfigCompletedAt = clock_.Now(); });
  if (prepErr) {
    evidence_.updateConnectionAttempt(index, [](AttemptRecord& r) {
      r.TerminalState = "failed";
      r.FailureReason = "config_failed";
    });
    handleNodeError(ctx, prepErr, nodeID);
    Error classified = classifyConnectFailure(ctx, prepErr);
    app_.writeDiagnosticLog("connect prepare_error node_id=" + nodeID + " err=" + classified.Message());
    if (ctx.Err() && !prohibitedRecoveryError(classified)) return finish({}, errors::Join(classified, ctx.Err()));
    return finish({}, classified);
  }

  setProgress([](ConnectProgress& p) { p.Phase = "connecting"; });
  const bool ownership = app_.AppConfig()->Flags().ConnectionOwnershipEnabled;
  if (ownership) prep->Connect.RequestID = ids::NewUUID();
  bool reported = false, published = false, tunnelStarted = false;
  std::string trigger = "connect-failed", reason = "probe_failed";
  api::ConnectResponse resp;

  // Whatever failed from here: the tunnel goes down, and a connect the backend holds or may
  // hold is reported as ended. Detached from the run's cancellation so that a user's
  // disconnect still lets both finish.
  auto cleanup = [&](Error err) -> Error {
    if (ctx.Err()) evidence_.updateConnectionAttempt(index, [](AttemptRecord& r) { r.FailureReason = "candidate_timeout"; });
    const bool due = (reported && !published) || (published && live_.take().has_value());
    {
      auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(30), &clock_);
      if (tunnelStarted) {
        if (Error se = stopTunnel(dctx, trigger, reason).second) err = errors::Join(err, ErrCleanupIncomplete, se);
      } else {
        (void)killSwitch_.sync(dctx, "disconnected");
      }
      cancel();
    }
    if (ctx.Err() && !prohibitedRecoveryError(err) && !errors::Is(err, ctx.Err())) err = errors::Join(err, ctx.Err());
    if (due) {
      auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5), &clock_);
      reportDisconnectBestEffort(dctx, resp.ConnectionID, prep->Connect.RequestID, reason, prep->Connect);
      cancel();
    }
    return err;
  };

  const bool wireguard = prep->Server.IsWireGuard();
  if (category == app::kCategoryFreeShared || wireguard) {
    evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) { r.ConnectSentAt = clock_.Now(); });
    reportingStage(ctx, "report");
    auto r = reportConnect(ctx, prep->Connect, ownership);
    if (!r) {
      reported = ownedConnectMayHaveCommitted(r.error(), prep->Connect.RequestID);
      handleNodeError(ctx, r.error(), nodeID);
      return finish({}, cleanup(r.error()));
    }
    reported = true;
    resp = *r;
  }

  ipc::StartTunnelParams p;
  p.autoSelect = autoSelect;
  p.bypassHosts = hostsOfBaseURLs(app_.APIClient()->BaseURLs());
  p.probeTargets = app_.AppConfig()->Current().ProbeTargets;
  // A connect the user asked for is kept connected whatever the setting says.
  p.keepConnected = !p.autoSelect || keepConnectedEnabled();
  p.allowLAN = s.AllowLANEnabled;
  p.killSwitch = s.KillSwitchEnabled;
  p.nodeId = nodeID;
  p.connectionId = resp.ConnectionID;
  if (wireguard) {
    p.protocol = "wireguard";
    p.configJson = prep->WireGuardConfig;
  } else {
    auto routed = preparer.PrepareRouting(ctx, prep->Server);
    if (!routed) return finish({}, cleanup(routed.error()));
    p.configJson = routed->Document;
    p.routing = routing_.routingSelection(routed->Preferences);
  }
  if (prepareControlPlaneDNS) prepareControlPlaneDNS(ctx, *app_.APIClient());

  reportingStage(ctx, "tunnel");
  tunnelStarted = true;
  connAtStart = resp.ConnectionID;
  const base::Time startSent = clock_.Now();
  StartOutcome started = attempts_.startTunnelAttempt(ctx, index, p);
  if (started.err) {
    app_.writeDiagnosticLog("connect start_tunnel_error=" + started.err.Message());
    Error e = ctx.Err()                                             ? ctx.Err()
              : errors::Is(started.err, base::DeadlineExceeded) ||
                      errors::Is(started.err, base::Canceled)       ? started.err
                                                                     : classifyTunnelStartFailure(ctx, started.err);
    return finish({}, cleanup(e));
  }
  service::network::StartOptions adapterOpts;
  adapterOpts.endpoint = {std::string(kLocalProxyHost), kLocalProxyPort};
  if (Error e = app_.ProxyAdapter().Start(ctx, adapterOpts)) return finish({}, cleanup(e));
  record("info", "connect", "tunnel_up", nodeID, "", {{"elapsed_ms", wholeMs(clock_.Since(start))}, {"budget_ms", 0}});
  app_.APIClient()->DropIdleConnections();

  const api::ServerInfo& fetched = prep->Server;
  ActiveConnection live;
  live.NodeID = nodeID;
  live.Name = localizedServerName(fetched.Name, fetched.NameI18n);
  live.CountryCode = normalizeCountryCode(api::firstNonEmptyString({fetched.CountryCode, fetched.Country, server.Country}));
  live.Country = live.CountryCode;
  live.City = category == app::kCategoryFreeShared ? "" : fetched.City;
  live.Protocol = fetched.Protocol;
  live.Category = category;
  live.SectionKey = sectionKeyOf(&snap, nodeID);
  live.ConnectionID = resp.ConnectionID;
  live.RequestID = prep->Connect.RequestID;
  live.DeviceID = prep->Connect.DeviceID;
  live.StartedAt = clock_.Now();
  live.Generation = app_.sessionGeneration();
  live.Endpoint = endpointFingerprint(fetched);
  if (reported) {
    live_.set(live);
    published = true;
  }
  app_.StallDetector().Reset();
  setProgress([](ConnectProgress& pr) { pr.Phase = "probing"; });
  reportingStage(ctx, "probe");
  evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) { r.R1StartedAt = clock_.Now(); });

  const base::Time probeStart = clock_.Now();
  FastProbe fast;
  if (!wireguard && initialFastSwitchApplies(ctx, category, base::Duration::zero())) {
    fast = probeWithFastEvidence(ctx, startSent,
                                 FastEvidenceDeps{.clock = &clock_,
                                                  .probe = [this](const base::Context& c) { return runTunnelProbe(c, false); },
                                                  .status = [this](const base::Context& c) { return app_.IPC().GetStatus(c); },
                                                  .matchesAttempt =
                                                      [this](const ipc::StatusResult& st) { return serviceStatusMatchesAttempt(st); },
                                                  .networkDown = [this] { return deviceNetworkUnavailable(); }});
  } else {
    fast.result = runTunnelProbe(ctx, wireguard);
  }
  const reachability::Result& probe = fast.result;
  evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) {
    r.R1CompletedAt = clock_.Now();
    r.ProbeResult = probe.Passed;
    r.ProbeRounds = probe.Rounds;
    if (!probe.Passed) r.FailureReason = "probe_failed";
  });
  nlohmann::json::object_t probeFields{{"ok", probe.Passed},
                                       {"successes", probe.SuccessCount()},
                                       {"ms", wholeMs(clock_.Since(probeStart))},
                                       {"stage", "r1"}};
  if (!fast.stage.empty()) probeFields["fast_evidence"] = fast.stage;
  record("info", "probe", "probe_result", nodeID, resp.ConnectionID, std::move(probeFields));
  if (Error e = ctx.Err()) return finish({}, cleanup(e));
  if (!probe.Passed && deviceNetworkUnavailable()) {
    // The device lost its network, not the server its service: the tunnel still goes down.
    (void)network_.GetNetworkStatus(base::WithoutCancel(ctx));
    return finish({}, cleanup(networkAppError(networkstatus::CodeTunnelNoNetwork).Err()));
  }
  app_.ProbeJournal().Add({.At = clock_.Now(),
                           .NodeID = nodeID,
                           .NodeName = live.Name,
                           .NetworkType = "",
                           .Result = probe,
                           .Verdict = probe.Passed ? "pass" : "fail"});

  if (probe.Passed) {
    if (!reported) {
      evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) { r.ConnectSentAt = clock_.Now(); });
      reportingStage(ctx, "report");
      auto r = reportConnect(ctx, prep->Connect, ownership);
      if (!r) {
        reported = ownedConnectMayHaveCommitted(r.error(), prep->Connect.RequestID);
        auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(30), &clock_);
        Error stopErr = stopTunnel(dctx, "connect-report-failed", "probe_failed").second;
        cancel();
        tunnelStarted = false;
        handleNodeError(ctx, r.error(), nodeID);
        return finish({}, cleanup(stopErr ? errors::Join(r.error(), ErrCleanupIncomplete, stopErr) : r.error()));
      }
      reported = true;
      resp = *r;
      live.ConnectionID = resp.ConnectionID;
      live.RequestID = prep->Connect.RequestID;
      live.StartedAt = clock_.Now();
      live_.set(live);
      published = true;
    }
    const int successes = probe.SuccessCount();
    live_.update([&](ActiveConnection& c) { c.ProbeSuccess = successes; });
    if (Error e = ctx.Err()) return finish({}, cleanup(e));
    replayBeforeConnected(ctx);
    app_.recordRecentServer(ctx, generation, server);
    ConnectResult out{.Status = "connected", .NodeID = nodeID, .ProbePassed = true};
    if (server.Display && server.Display->Reliability && server.Display->Reliability->NoticeRequired.value_or(false)) {
      const auto& rel = *server.Display->Reliability;
      out.Notice = NodeNotice{rel.NoticeCode, rel.Title, rel.Message};
    }
    const RecoveryHooks health = recoveryHooks();
    if (health.qualitySuccess)
      health.qualitySuccess(ctx, resp.QualityProbe, resp.ConnectionID, nodeID, prep->Connect.DeviceID);
    if (health.connected) health.connected();
    return finish(out, {});
  }

  const RecoveryHooks health = recoveryHooks();
  if (health.probeFailed) health.probeFailed(ctx, probe);
  if (Error ne = app_.APIClient()->CheckNetwork(ctx)) {
    trigger = "network-changed";
    reason = "network_changed";
    return finish({}, cleanup(ne));
  }
  if (auto cert = probe.CertificateTimeFailure()) {
    trigger = "network-changed";
    reason = "network_changed";
    return finish({}, cleanup(app_.APIClient()->ClockFailureFromProbe(*cert)));
  }
  reason = switched ? "auto_switch" : "probe_failed";
  app_.writeDiagnosticLog("connect probe_failed node_id=" + nodeID);
  trigger = "probe-failed";
  const bool someTargetPassed = probe.SuccessCount() > 0;
  if (someTargetPassed && resp.QualityProbe && health.qualityFailure)
    health.qualityFailure(ctx, resp.QualityProbe, resp.ConnectionID, nodeID, prep->Connect.DeviceID, "https_probe_failed");
  // How the service saw the failed tunnel, for the node's observation after the stop.
  std::string observedStage;
  base::Time observedAt;
  if (category != app::kCategoryFreeShared && !resp.QualityProbe && health.initialConnectFailure) {
    auto [sctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(2), &clock_);
    auto st = app_.IPC().GetStatus(sctx);
    cancel();
    if (st) {
      observedAt = clock_.Now();
      if (st->coreFailure == "tcp_timeout" || st->coreFailure == "reality_handshake_failed") observedStage = st->coreFailure;
      else if (someTargetPassed) observedStage = "https_probe_failed";
    }
  }
  Error failed = cleanup(fast.stage.empty() ? ErrProbeFailed : errors::Make<InitialFastSwitchError>(fast.stage, fast.elapsed));
  if (!observedStage.empty()) health.initialConnectFailure(nodeID, prep->Connect.DeviceID, observedStage, observedAt);
  return finish({}, failed);
}

bool Core::lockConnectRun(bool wait, const base::Context& ctx) {
  if (autoRunMu_.TryAcquire()) return true;
  if (!wait) return false;
  const base::Time start = clock_.Now();
  while (clock_.Since(start) < std::chrono::seconds(5)) {
    if (clock_.Sleep(ctx, std::chrono::milliseconds(50))) return false;
    if (autoRunMu_.TryAcquire()) return true;
  }
  return false;
}

bool Core::keepConnectedEnabled() const {
  if (auto enabled = recoveryHooks().keepConnectedEnabled) return enabled();
  auto s = app_.loadDesktopSettings();
  return s && s->KeepConnectedEnabled && !control_.userDisconnected();
}

bool ownedConnectMayHaveCommitted(const Error& err, std::string_view requestID) {
  if (requestID.empty() || errors::Is(err, api::ErrNoLocalToken) || errors::Is(err, api::ErrStaleSession)) return false;
  if (const auto* a = errors::As<api::APIError>(err)) return a->StatusCode < 400 || a->StatusCode > 499;
  return true;
}

base::Result<api::ConnectResponse> Core::reportConnect(const base::Context& ctx, api::ConnectRequest& req,
                                                       bool ownership) {
  auto once = [&]() -> base::Result<api::ConnectResponse> {
    std::optional<api::ConnectResponse> got;
    Error e = app_.authed(ctx, app::EndpointClass::Write, [&](const base::Context& c) -> Error {
      auto r = app_.ConnectionAPI().ReportConnect(c, req);
      if (!r) return r.error();
      got = std::move(*r);
      return {};
    });
    if (e) return base::Fail(e);
    return std::move(*got);
  };
  auto r = once();
  for (base::Duration delay : {base::Duration(0), base::Duration(std::chrono::milliseconds(500)),
                               base::Duration(std::chrono::seconds(1)), base::Duration(std::chrono::seconds(2))}) {
    if (r || !api::IsNetworkError(r.error()) || ctx.Err()) break;
    if (delay > base::Duration(0) && clock_.Sleep(ctx, delay)) return r;
    app_.APIClient()->DropIdleConnections();
    r = once();
  }
  const auto notConnected = [](const api::ConnectResponse& resp) {
    return !resp.Status.empty() && !base::EqualFold(resp.Status, "connected");
  };
  if (!r) {
    const auto* a = errors::As<api::APIError>(r.error());
    if (a && a->StatusCode == 409 && a->IsOwnershipMismatch() && ownership) {
      req.RequestID = ids::NewUUID();
      return once();
    }
    return r;
  }
  if (ownership && notConnected(*r)) {
    req.RequestID = ids::NewUUID();
    auto again = once();
    if (!again) return again;
    if (notConnected(*again)) {
      AppError a;
      a.Kind = "connection_ownership";
      a.MessageText = "connect did not reach connected status";
      a.Retryable = true;
      return base::Fail(a.Err());
    }
    return again;
  }
  return r;
}

void Core::handleNodeError(const base::Context& ctx, const Error& err, const std::string& nodeID) {
  const auto* a = errors::As<api::APIError>(err);
  if (!a) return;
  if (a->IsTrafficExceeded()) {
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5), &clock_);
    if (auto state = app_.TrafficAPI().FetchTrafficState(dctx)) app_.Traffic().Apply(*state);
    (void)app_.Servers().snapshot(dctx, true);
    cancel();
    return;
  }
  if ((a->StatusCode == 403 && a->errorIs("upgrade required")) || a->StatusCode == 404) {
    (void)app_.Servers().snapshot(ctx, true);
    return;
  }
  if (a->StatusCode == 503 && a->codeIs("EXTERNAL_NODE_OFFLINE")) {
    app_.FailureMemory().Record(nodeID);
    (void)app_.Servers().snapshot(ctx, true);
  }
}

}  // namespace ormel::desktop::connection
