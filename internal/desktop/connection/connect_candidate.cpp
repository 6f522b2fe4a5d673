// One candidate's connect: the host facts, the connection settings, the report before or after
// the start, the start, the probe and the verdict, with the clean-up of every failure.

#include <algorithm>

#include <fmt/format.h>

#include "internal/api/api_error.h"
#include "internal/app/access_policy.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/connect_run.h"
#include "internal/desktop/connection/direct_address.h"
#include "internal/desktop/info_output.h"
#include "internal/desktop/server_output.h"
#include "internal/ids/ids.h"
#include "internal/networkstatus/state.h"
#include "internal/platform/folders.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"
#include "internal/reachability/socks5.h"
#include "internal/service/network/localnet/discovery.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

namespace {

int64_t wholeMs(base::Duration d) { return base::DurationMillis(d); }

}  // namespace

// A deadline already passed is logged as 0, which keeps -1 free to mean that there is none: 300 ms
// overdue gives max(0, -300) = 0.
void recordPreparationBudget(App& app, const base::Context& ctx, std::string_view step, base::Time start) {
  const base::Clock& clock = app.Clock();
  int64_t remaining = -1;
  if (auto deadline = ctx.Deadline()) remaining = std::max<int64_t>(0, wholeMs(deadline->Sub(clock.Now())));
  const Error e = ctx.Err();
  const char* state = !e ? "active" : errors::Is(e, base::DeadlineExceeded) ? "deadline_exceeded" : "cancelled";
  app.writeDiagnosticLog(fmt::format("connect preparation step={} elapsed_ms={} budget_remaining_ms={} context={}", step,
                                     wholeMs(clock.Since(start)), remaining, state));
}

// Gathers what the host's network contributes to the proxy configuration; preparer() hands it to
// the builder. Without a host network the facts stay empty. It runs before a CandidateRun exists,
// so its time is not charged to a candidate's budget.
SessionFacts prepareConnectionSession(const base::Context& ctx, App& app) {
  SessionFacts f;
  if (!app.HostNetwork()) return f;
  base::Time start = app.Clock().Now();
  auto registry =
      platform::NewFileRegistry(std::filesystem::path(platform::ProgramDataDir()) / "Koravi VPN" / "registry");
  service::network::localnet::Discovery d{platform::NewLinuxIPHelper(registry), registry, {}};
  f.prefixes = service::network::localnet::LocalNetworkPrefixes(d);
  f.searchDomains = service::network::localnet::LocalDNSSearchDomains(d);
  recordPreparationBudget(app, ctx, "host_discovery", start);
  start = app.Clock().Now();
  f.sendThrough = app.resolveDirectAddress(ctx);
  recordPreparationBudget(app, ctx, "direct_route", start);
  return f;
}

// A runner set on the app replaces the whole probe, and direct then has no effect. Otherwise false
// sends the requests through the local SOCKS5 proxy, and true leaves the prober's dialer unset, as
// a WireGuard run asks for.
reachability::Result Core::runTunnelProbe(const base::Context& ctx, bool direct) const {
  const std::vector<std::string> targets = app_.AppConfig()->Current().ProbeTargets;
  if (const ProbeRunner& runner = app_.probeRunner()) return runner(ctx, targets);
  reachability::Prober p;
  p.Targets = targets;
  p.Clock = &clock_;
  if (!direct) p.Dial = reachability::SOCKS5Dialer(fmt::format("{}:{}", kLocalProxyHost, kLocalProxyPort));
  return p.Run(ctx);
}

// Passes a zero budget, so the run gets no time limit of its own and is recorded as manual unless
// the context carries the auto-select mode.
std::pair<ConnectResult, Error> Core::connectOnce(const base::Context& ctx, const ServerSnapshot& snap, bool switched,
                                                  const api::GroupedServer& server) {
  const SessionFacts facts = prepareConnectionSession(ctx, app_);
  return connectPrepared(ctx, snap, switched, base::Duration::zero(), server, facts);
}

// Takes facts gathered beforehand, so one gathering can serve several candidates. The run keeps
// references to the snapshot, server and facts, which must outlive it; here it is a local that
// ends with the call.
std::pair<ConnectResult, Error> Core::connectPrepared(const base::Context& ctx, const ServerSnapshot& snap,
                                                      bool switched, base::Duration budget,
                                                      const api::GroupedServer& server, const SessionFacts& facts) {
  CandidateRun run(*this, ctx, snap, switched, budget, server, facts);
  return run.run();
}

Core::CandidateRun::CandidateRun(Core& core, const base::Context& ctx, const ServerSnapshot& snap, bool switched,
                                 base::Duration budget, const api::GroupedServer& server, const SessionFacts& facts)
    : core_(core),
      app_(core.app_),
      clock_(core.clock_),
      ctx_(ctx),
      snap_(snap),
      switched_(switched),
      budget_(budget),
      server_(server),
      facts_(facts),
      nodeID_(app::NodeID(server)),
      category_(app::categoryOfDisplay(server.Display)),
      generation_(core.app_.sessionGeneration()),
      start_(core.clock_.Now()) {}

Core::CandidateRun::~CandidateRun() {
  if (cancelBudget_) cancelBudget_();
}

int64_t Core::CandidateRun::budgetMs() const { return budget_ > base::Duration::zero() ? wholeMs(budget_) : 0; }

// Stops at the first error. A failure up to configure() goes straight to finish(), since nothing
// has been reported or started yet; from reportBeforeStart() on it passes through cleanup(), which
// undoes what reported_, published_ and tunnelStarted_ say was done.
std::pair<ConnectResult, Error> Core::CandidateRun::run() {
  if (auto rc = reportingOf(ctx_)) {
    int attempt;
    {
      // The attempt number is copied out and this lock released before the record's own is taken,
      // so the two are not held together.
      std::lock_guard lk(core_.progressMu_);
      attempt = core_.progress_.Attempt;
    }
    std::lock_guard lk(rc->mu);
    rc->stage = "config";
    // Keeps the number within 1 to 3: 0 becomes 1 and 5 becomes 3.
    rc->attempt = std::clamp(attempt, 1, 3);
    rc->nodeType = category_;
  }
  core_.record("info", "connect", "connect_start", nodeID_, "", {{"budget_ms", budgetMs()}});
  // Built before the budget starts, so loading the settings is not charged to it.
  const app::ConnectionPreparer candidatePreparer = preparer();
  if (budget_ > base::Duration::zero()) {
    auto [bctx, cancel] = base::WithTimeout(ctx_, budget_, &clock_);
    ctx_ = bctx;
    cancelBudget_ = cancel;
  }
  if (Error e = ctx_.Err()) return finish({}, e);

  if (Error e = configure(candidatePreparer)) return finish({}, e);

  core_.setProgress([](ConnectProgress& p) { p.Phase = "connecting"; });
  ownership_ = app_.AppConfig()->Flags().ConnectionOwnershipEnabled;
  // With an id, ownedConnectMayHaveCommitted() can treat a lost answer as a possible connect,
  // which it does not do when the id is empty.
  if (ownership_) prep_->Connect.RequestID = ids::NewUUID();
  wireguard_ = prep_->Server.IsWireGuard();
  if (Error e = reportBeforeStart()) return finish({}, cleanup(e));
  if (Error e = startTunnel(candidatePreparer)) return finish({}, cleanup(e));
  publish();
  probe();
  return verdict();
}

// The common exit of run(). deadline_exceeded is read from the context rather than the error, so a
// run whose budget ran out is marked even when the error is of another kind. connAtStart_ is the
// id known at the tunnel start, so it stays empty for a server reported after its probe.
Core::CandidateRun::Outcome Core::CandidateRun::finish(ConnectResult r, Error e) {
  nlohmann::json::object_t fields{{"elapsed_ms", wholeMs(clock_.Since(start_))}, {"budget_ms", budgetMs()}};
  if (e) {
    fields["deadline_exceeded"] = errors::Is(ctx_.Err(), base::DeadlineExceeded);
    fields["probe_failed"] = errors::Is(e, ErrProbeFailed);
  }
  core_.record(e ? "error" : "info", "connect", e ? "connect_failed" : "connect_ok", nodeID_, connAtStart_,
               std::move(fields));
  if (!e) {
    if (auto succeeded = core_.reportingHooks().succeeded) succeeded(ctx_, reportingOf(ctx_).get(), server_);
  }
  return {e ? ConnectResult{} : std::move(r), e};
}

// Falls back to default settings when they cannot be loaded. They are kept in settings_ because
// startTunnel() sends the same LAN and kill-switch choices to the service; a second load could
// give different values.
app::ConnectionPreparer Core::CandidateRun::preparer() {
  auto loaded = app_.loadDesktopSettings();
  settings_ = loaded ? *loaded : DesktopSettingsOutput{};
  config::ProxyCoreBuilder builder;
  builder.AllowLAN = settings_.AllowLANEnabled;
  builder.KillSwitch = settings_.KillSwitchEnabled;
  builder.DNSServers = dnsServersForOption(settings_.DNSOption);
  builder.LocalNetworkPrefixes = facts_.prefixes;
  builder.LocalDNSSearchDomains = facts_.searchDomains;
  builder.DirectSendThrough = facts_.sendThrough;
  return app_.Preparer().WithProxyCoreBuilder(builder);
}

// Opens the attempt record and fetches the settings into prep_. Later steps dereference prep_
// without a check, so run() has to stop when this returns an error.
Error Core::CandidateRun::configure(const app::ConnectionPreparer& preparer) {
  const auto autoMode = ctx_.Value<AutoSelectModeKey>();
  autoSelect_ = autoMode && *autoMode;
  // A budget alone marks the attempt as auto, while autoSelect_ follows the context: a run with a
  // 5 s budget and no mode is recorded as "auto" but still kept connected by startTunnel().
  const bool automatic = autoSelect_ || budget_ > base::Duration::zero();
  index_ = core_.evidence_.beginConnectionAttempt(nodeID_, automatic ? "auto" : "manual", clock_.Now());
  const base::Time configStart = clock_.Now();
  Error prepErr = app_.authed(ctx_, app::EndpointClass::Write, [&](const base::Context& c) -> Error {
    auto r = preparer.Prepare(c, nodeID_);
    if (!r) return r.error();
    prep_ = std::move(*r);
    return {};
  });
  recordPreparationBudget(app_, ctx_, "config", configStart);
  core_.evidence_.updateConnectionAttempt(index_, [&](AttemptRecord& r) { r.ConfigCompletedAt = clock_.Now(); });
  if (!prepErr) return {};
  core_.evidence_.updateConnectionAttempt(index_, [](AttemptRecord& r) {
    r.TerminalState = "failed";
    r.FailureReason = "config_failed";
  });
  core_.handleNodeError(ctx_, prepErr, nodeID_);
  Error classified = core_.classifyConnectFailure(ctx_, prepErr);
  app_.writeDiagnosticLog("connect prepare_error node_id=" + nodeID_ + " err=" + classified.Message());
  // The context's error is joined so that callers can tell a cancelled or timed-out run, except
  // when the classified error prohibits recovery: that one is returned alone.
  if (ctx_.Err() && !prohibitedRecoveryError(classified)) return errors::Join(classified, ctx_.Err());
  return classified;
}

// Other servers are skipped here and reported by succeed() once the probe has passed; until then
// resp_ and its connection id are empty for them.
Error Core::CandidateRun::reportBeforeStart() {
  if (category_ != app::kCategoryFreeShared && !wireguard_) return {};
  core_.evidence_.updateConnectionAttempt(index_, [&](AttemptRecord& r) { r.ConnectSentAt = clock_.Now(); });
  reportingStage(ctx_, "report");
  auto r = core_.reportConnect(ctx_, prep_->Connect, ownership_);
  if (!r) {
    // A failed report does not prove that the backend holds no connect. With a request id, a
    // timeout or a 503 counts as possibly held, so cleanup() reports its end; a 404 does not.
    reported_ = ownedConnectMayHaveCommitted(r.error(), prep_->Connect.RequestID);
    core_.handleNodeError(ctx_, r.error(), nodeID_);
    return r.error();
  }
  reported_ = true;
  resp_ = *r;
  return {};
}

Error Core::CandidateRun::startTunnel(const app::ConnectionPreparer& preparer) {
  ipc::StartTunnelParams p;
  p.autoSelect = autoSelect_;
  p.bypassHosts = hostsOfBaseURLs(app_.APIClient()->BaseURLs());
  p.probeTargets = app_.AppConfig()->Current().ProbeTargets;
  // A connect the user asked for is kept connected whatever the setting says.
  p.keepConnected = !p.autoSelect || core_.keepConnectedEnabled();
  p.allowLAN = settings_.AllowLANEnabled;
  p.killSwitch = settings_.KillSwitchEnabled;
  p.nodeId = nodeID_;
  p.connectionId = resp_.ConnectionID;
  if (wireguard_) {
    p.protocol = "wireguard";
    p.configJson = prep_->WireGuardConfig;
  } else {
    auto routed = preparer.PrepareRouting(ctx_, prep_->Server);
    if (!routed) return routed.error();
    p.configJson = routed->Document;
    p.routing = core_.routing_.routingSelection(routed->Preferences);
  }
  if (prepareControlPlaneDNS) prepareControlPlaneDNS(ctx_, *app_.APIClient());

  reportingStage(ctx_, "tunnel");
  // Set before the request: a start that fails may have left part of a tunnel behind, and
  // cleanup() stops it on this flag.
  tunnelStarted_ = true;
  connAtStart_ = resp_.ConnectionID;
  startSent_ = clock_.Now();
  StartOutcome started = core_.attempts_.startTunnelAttempt(ctx_, index_, p);
  if (started.err) {
    app_.writeDiagnosticLog("connect start_tunnel_error=" + started.err.Message());
    // The run's own end wins over the service's error, and a cancel or timeout is passed on
    // unclassified, so neither is taken for a tunnel failure.
    if (Error c = ctx_.Err()) return c;
    if (errors::Is(started.err, base::DeadlineExceeded) || errors::Is(started.err, base::Canceled)) return started.err;
    return core_.classifyTunnelStartFailure(ctx_, started.err);
  }
  service::network::StartOptions adapterOpts;
  adapterOpts.endpoint = {std::string(kLocalProxyHost), kLocalProxyPort};
  if (Error e = app_.ProxyAdapter().Start(ctx_, adapterOpts)) return e;
  core_.record("info", "connect", "tunnel_up", nodeID_, "",
               {{"elapsed_ms", wholeMs(clock_.Since(start_))}, {"budget_ms", budgetMs()}});
  // Idle connections date from before the tunnel came up; without them the next API call opens a
  // new one.
  app_.APIClient()->DropIdleConnections();
  return {};
}

// Makes live_ the core's live connection if the backend has already taken the report. Otherwise it
// is just filled in here, and succeed() adds the connection id and sets it after its own report.
void Core::CandidateRun::publish() {
  const api::ServerInfo& fetched = prep_->Server;
  live_.NodeID = nodeID_;
  live_.Name = localizedServerName(fetched.Name, fetched.NameI18n);
  live_.CountryCode =
      normalizeCountryCode(api::firstNonEmptyString({fetched.CountryCode, fetched.Country, server_.Country}));
  live_.Country = live_.CountryCode;
  live_.City = category_ == app::kCategoryFreeShared ? "" : fetched.City;
  live_.Protocol = fetched.Protocol;
  live_.Category = category_;
  live_.SectionKey = sectionKeyOf(&snap_, nodeID_);
  live_.ConnectionID = resp_.ConnectionID;
  // Read from prep_ after the report, because reportConnect() replaces the id when it retries for
  // ownership.
  live_.RequestID = prep_->Connect.RequestID;
  live_.DeviceID = prep_->Connect.DeviceID;
  live_.StartedAt = clock_.Now();
  live_.Generation = app_.sessionGeneration();
  live_.Endpoint = endpointFingerprint(fetched);
  if (reported_) {
    core_.live_.set(live_);
    published_ = true;
  }
  app_.StallDetector().Reset();
  core_.setProgress([](ConnectProgress& pr) { pr.Phase = "probing"; });
  reportingStage(ctx_, "probe");
  core_.evidence_.updateConnectionAttempt(index_, [&](AttemptRecord& r) { r.R1StartedAt = clock_.Now(); });
}

// Both branches leave their result in fast_ for verdict(). The fast variant can also ask for the
// service's status and the device's network, and a stage it gives becomes an
// InitialFastSwitchError in failProbe(); the plain probe leaves the stage empty. WireGuard takes
// the plain one, without the local proxy.
void Core::CandidateRun::probe() {
  const base::Time probeStart = clock_.Now();
  if (!wireguard_ && initialFastSwitchApplies(ctx_, category_, budget_)) {
    Core& core = core_;
    fast_ = probeWithFastEvidence(
        ctx_, startSent_,
        FastEvidenceDeps{.clock = &clock_,
                         .probe = [&core](const base::Context& c) { return core.runTunnelProbe(c, false); },
                         .status = [&core](const base::Context& c) { return core.app_.IPC().GetStatus(c); },
                         .matchesAttempt =
                             [&core](const ipc::StatusResult& st) { return core.serviceStatusMatchesAttempt(st); },
                         .networkDown = [&core] { return core.deviceNetworkUnavailable(); }});
  } else {
    fast_.result = core_.runTunnelProbe(ctx_, wireguard_);
  }
  const reachability::Result& result = fast_.result;
  core_.evidence_.updateConnectionAttempt(index_, [&](AttemptRecord& r) {
    r.R1CompletedAt = clock_.Now();
    r.ProbeResult = result.Passed;
    r.ProbeRounds = result.Rounds;
    if (!result.Passed) r.FailureReason = "probe_failed";
  });
  nlohmann::json::object_t fields{{"ok", result.Passed},
                                  {"successes", result.SuccessCount()},
                                  {"ms", wholeMs(clock_.Since(probeStart))},
                                  {"stage", "r1"}};
  if (!fast_.stage.empty()) fields["fast_evidence"] = fast_.stage;
  core_.record("info", "probe", "probe_result", nodeID_, resp_.ConnectionID, std::move(fields));
}

// The order keeps blame off the server: an ended context comes first, as it may itself have broken
// the probe, then a failed probe on a device without network. Neither case adds an entry to the
// probe journal.
Core::CandidateRun::Outcome Core::CandidateRun::verdict() {
  const reachability::Result& result = fast_.result;
  if (Error e = ctx_.Err()) return finish({}, cleanup(e));
  if (!result.Passed && core_.deviceNetworkUnavailable()) {
    // The device lost its network, not the server its service: the tunnel still goes down.
    // The evaluation alone: the one-shot flags are for the front end's poll to report.
    (void)core_.network_.getNetworkStatus(base::WithoutCancel(ctx_));
    return finish({}, cleanup(networkAppError(networkstatus::CodeTunnelNoNetwork).Err()));
  }
  app_.ProbeJournal().Add({.At = clock_.Now(),
                           .NodeID = nodeID_,
                           .NodeName = live_.Name,
                           .NetworkType = "",
                           .Result = result,
                           .Verdict = result.Passed ? "pass" : "fail"});
  return result.Passed ? succeed() : failProbe();
}

Core::CandidateRun::Outcome Core::CandidateRun::succeed() {
  if (!reported_) {
    core_.evidence_.updateConnectionAttempt(index_, [&](AttemptRecord& r) { r.ConnectSentAt = clock_.Now(); });
    reportingStage(ctx_, "report");
    auto r = core_.reportConnect(ctx_, prep_->Connect, ownership_);
    if (!r) {
      reported_ = ownedConnectMayHaveCommitted(r.error(), prep_->Connect.RequestID);
      // The tunnel is up but the report failed, so it is stopped here under a trigger of its own.
      // The context is detached, since a cancelled run must still get its 30 s for this.
      auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), std::chrono::seconds(30), &clock_);
      Error stopErr = core_.stopTunnel(dctx, "connect-report-failed", "probe_failed").second;
      cancel();
      // Keeps cleanup() from stopping the tunnel a second time; the error of this stop is joined
      // in below.
      tunnelStarted_ = false;
      core_.handleNodeError(ctx_, r.error(), nodeID_);
      return finish({}, cleanup(stopErr ? errors::Join(r.error(), ErrCleanupIncomplete, stopErr) : r.error()));
    }
    reported_ = true;
    resp_ = *r;
    live_.ConnectionID = resp_.ConnectionID;
    live_.RequestID = prep_->Connect.RequestID;
    live_.StartedAt = clock_.Now();
    core_.live_.set(live_);
    published_ = true;
  }
  const int successes = fast_.result.SuccessCount();
  core_.live_.update([&](ActiveConnection& c) { c.ProbeSuccess = successes; });
  // The connect is reported and published by now, so a cancel seen here needs cleanup() to take it
  // back.
  if (Error e = ctx_.Err()) return finish({}, cleanup(e));
  core_.replayBeforeConnected(ctx_);
  app_.recordRecentServer(ctx_, generation_, server_);
  ConnectResult out{.Status = "connected", .NodeID = nodeID_, .ProbePassed = true};
  if (server_.Display && server_.Display->Reliability && server_.Display->Reliability->NoticeRequired.value_or(false)) {
    const auto& rel = *server_.Display->Reliability;
    out.Notice = NodeNotice{rel.NoticeCode, rel.Title, rel.Message};
  }
  const RecoveryHooks health = core_.recoveryHooks();
  if (health.qualitySuccess)
    health.qualitySuccess(ctx_, resp_.QualityProbe, resp_.ConnectionID, nodeID_, prep_->Connect.DeviceID);
  if (health.connected) health.connected();
  return finish(out, {});
}

// Looks for a local cause before blaming the server. A failed network check or a certificate time
// failure ends as a network change: cleanup() passes trigger_ and reason_ to the tunnel stop and
// reason_ to the disconnect report, and the quality and node hooks are not called.
Core::CandidateRun::Outcome Core::CandidateRun::failProbe() {
  const reachability::Result& result = fast_.result;
  const RecoveryHooks health = core_.recoveryHooks();
  if (health.probeFailed) health.probeFailed(ctx_, result);
  if (Error ne = app_.APIClient()->CheckNetwork(ctx_)) {
    trigger_ = "network-changed";
    reason_ = "network_changed";
    return finish({}, cleanup(core_.network_.networkFailure(ne).Err()));
  }
  if (auto cert = result.CertificateTimeFailure()) {
    trigger_ = "network-changed";
    reason_ = "network_changed";
    return finish({}, cleanup(core_.network_.networkFailure(app_.APIClient()->ClockFailureFromProbe(*cert)).Err()));
  }
  reason_ = switched_ ? "auto_switch" : "probe_failed";
  app_.writeDiagnosticLog("connect probe_failed node_id=" + nodeID_);
  trigger_ = "probe-failed";
  const bool someTargetPassed = result.SuccessCount() > 0;
  // One success is enough: the tunnel then carried traffic, and the failure is put down to its
  // quality. This needs the QualityProbe of the connect response, which a server not yet reported
  // does not have.
  if (someTargetPassed && resp_.QualityProbe && health.qualityFailure)
    health.qualityFailure(ctx_, resp_.QualityProbe, resp_.ConnectionID, nodeID_, prep_->Connect.DeviceID,
                          "https_probe_failed");
  // How the service saw the failed tunnel, for the node's observation after the stop.
  std::string observedStage;
  base::Time observedAt;
  if (category_ != app::kCategoryFreeShared && !resp_.QualityProbe && health.initialConnectFailure) {
    // Asked before cleanup(), as the stop may change what the service reports. Being detached, the
    // question is still put after the budget is spent, and the 2 s limit how long it delays the
    // stop.
    auto [sctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), std::chrono::seconds(2), &clock_);
    auto st = app_.IPC().GetStatus(sctx);
    cancel();
    if (st) {
      observedAt = clock_.Now();
      // These two failures are taken over as they are. With another value, a partial success gives
      // https_probe_failed; with 0 successes the stage stays empty and no observation is made.
      if (st->coreFailure == "tcp_timeout" || st->coreFailure == "reality_handshake_failed") {
        observedStage = st->coreFailure;
      } else if (someTargetPassed) {
        observedStage = "https_probe_failed";
      }
    }
  }
  Error failed =
      cleanup(fast_.stage.empty() ? ErrProbeFailed : errors::Make<InitialFastSwitchError>(fast_.stage, fast_.elapsed));
  // The hook needs no check here: the stage is filled only inside the branch that tested it.
  if (!observedStage.empty()) health.initialConnectFailure(nodeID_, prep_->Connect.DeviceID, observedStage, observedAt);
  return finish({}, failed);
}

// Works from the flags the steps left behind and joins its own failures to err. The stop and the
// report get separate contexts of 30 s and 5 s, so a slow stop does not use up the report's time.
Error Core::CandidateRun::cleanup(Error err) {
  if (ctx_.Err()) {
    core_.evidence_.updateConnectionAttempt(index_, [](AttemptRecord& r) { r.FailureReason = "candidate_timeout"; });
  }
  // An end is owed for a connect reported but not published, or for a published one that this run
  // itself takes out of the live slot. If take() finds nothing, the connection was already removed
  // elsewhere, and below the queue is replayed instead of reporting the end from here.
  const bool due = (reported_ && !published_) || (published_ && core_.live_.take().has_value());
  {
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), std::chrono::seconds(30), &clock_);
    if (tunnelStarted_) {
      if (Error se = core_.stopTunnel(dctx, trigger_, reason_).second) err = errors::Join(err, ErrCleanupIncomplete, se);
    } else {
      (void)core_.killSwitch_.sync(dctx, "disconnected");
    }
    cancel();
  }
  if (ctx_.Err() && !prohibitedRecoveryError(err) && !errors::Is(err, ctx_.Err())) err = errors::Join(err, ctx_.Err());
  if (due || reported_) {
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), std::chrono::seconds(5), &clock_);
    if (due) {
      // After a lost answer the connection id is still empty, so the request id is what names the
      // connect.
      core_.reportDisconnectBestEffort(dctx, resp_.ConnectionID, prep_->Connect.RequestID, reason_, prep_->Connect);
    } else if (DeliveryOutcome got = core_.queue_.replay(dctx); got.err) {
      app_.writeDiagnosticLog("disconnect report queued: " + got.err.Message());
    }
    cancel();
  }
  return err;
}

}  // namespace ormel::desktop::connection
