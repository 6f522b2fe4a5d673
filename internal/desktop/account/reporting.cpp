/*
 * Feeds usage events and crash reports from the running app into a reporting manager and a crash
 * reporter. InstallReporting runs before the App exists and points the app's seams at a shared
 * slot, which Reporting fills when it is built and empties when it goes. InitializeReporting then
 * creates the manager and crash reporter; until it succeeds, tracked events are dropped. Remote
 * config and the user's choices decide when the manager opens. Connection attempts, requests,
 * sign-ins and setting changes reach it as events with coarse codes instead of raw error texts.
 */
#include "internal/desktop/account/reporting.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "internal/app/access_policy.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/servicecrash/crash_run.h"
#include "internal/version/version.h"

namespace ormel::desktop::account {

using base::Error;
namespace errors = base::errors;

// Given by the preference and consent calls while there is no manager.
const Error ErrReportingUnavailable = errors::New("reporting unavailable");

// Each range includes its lower bound and excludes the upper one: exactly 3 seconds is "3-5s", and
// exactly 20 seconds is already ">20s".
std::string elapsedBucket(base::Duration d) {
  using namespace std::chrono_literals;
  if (d < 1s) return "<1s";
  if (d < 3s) return "1-3s";
  if (d < 5s) return "3-5s";
  if (d < 10s) return "5-10s";
  if (d < 20s) return "10-20s";
  return ">20s";
}

// Later checks override earlier ones: the error's kind, then cancellation, then a deadline, then a
// failed probe, and the stage only if nothing else matched. It can change rc.stage, so the caller
// must hold rc.mu.
std::string connectFailureCode(const base::Context& ctx, connection::ReportingConnect& rc, const Error& err) {
  std::string code = "other";
  if (const auto* a = errors::As<AppError>(err)) {
    // A kind missing from this table stays "other", which leaves the choice to the stage at the
    // end.
    static const std::map<std::string, std::string, std::less<>> kinds = {
        {"network", "config_net"},         {"cancelled", "user_cancel"},
        {"forbidden", "config_403"},       {"access_denied", "config_403"},
        {"node_offline", "ext_offline"},   {"probe_failed", "probe_fail"},
        {"server_error", "config_5xx"},    {"node_not_found", "config_404"},
        {"traffic_exceeded", "traffic_exceeded"}, {"device_limit_exceeded", "device_limit"},
    };
    auto it = kinds.find(a->Kind);
    code = it == kinds.end() ? "other" : it->second;
    // Set before the deadline check, so that a timeout on such an error becomes probe_timeout and
    // not tunnel_timeout. The new stage is also the one connectFailed reports.
    if (a->Kind == "probe_failed") rc.stage = "probe";
  }
  // The context is asked as well as the error, because an operation cut short may return an error
  // that mentions neither cancellation nor a deadline.
  const Error ended = ctx.Err();
  if (errors::Is(err, base::Canceled) || errors::Is(ended, base::Canceled)) code = "user_cancel";
  if (errors::Is(err, base::DeadlineExceeded) || errors::Is(ended, base::DeadlineExceeded)) {
    code = rc.stage == "probe" ? "probe_timeout" : "tunnel_timeout";
  }
  if (errors::Is(err, connection::ErrProbeFailed)) code = "probe_fail";
  // An unmatched error in any stage other than report or tunnel, such as config, stays "other".
  if (code == "other") {
    if (rc.stage == "report") code = "report_fail";
    if (rc.stage == "tunnel") code = "tunnel_start_fail";
  }
  return code;
}

std::string reportingCountry(const api::GroupedServer& server) {
  // A location given for display wins over the server's own country code, even if the location's
  // code is empty.
  if (server.Display && server.Display->Location) return base::ToUpperASCII(server.Display->Location->CountryCode);
  return base::ToUpperASCII(server.CountryCode);
}

// ---- Reporting

Reporting::Reporting(App& app, ReportingOptions opts, std::function<void(Reporting*)> announce)
    : app_(app), opts_(std::move(opts)), announce_(std::move(announce)) {
  // Remembers which session the diagnostics belong to at the start.
  diagnosticsGeneration_ = app_.sessionGeneration();
  // Done last, because from this call on the seams can reach the object.
  if (announce_) announce_(this);
}

Reporting::~Reporting() {
  // Withdrawn in the destructor's body, while the members still exist; seams called later find
  // null and do nothing.
  if (announce_) announce_(nullptr);
}

std::shared_ptr<reporting::Manager> Reporting::manager() const {
  // The lock covers only the copying of the pointer. Callers work on their own shared copy, which
  // keeps the manager alive without holding mu_.
  std::lock_guard lk(mu_);
  return manager_;
}

std::shared_ptr<reporting::CrashReporter> Reporting::crashReporter() const {
  std::lock_guard lk(mu_);
  return crash_;
}

Error Reporting::InitializeReporting() {
  // A repeated call does nothing once a manager exists. After a failure none is stored, so a later
  // call tries again.
  if (manager()) return {};
  reporting::Options o;
  o.Directory = (std::filesystem::path(app_.DataDir()) / kReportingDirName).string();
  o.Version = version::AppVersion();
  o.Build = std::string(base::TrimSpace(version::BuildNumber()));
  o.Channel = version::AppChannel();
  // The callbacks look the values up when they are called, so a switch to another API address is
  // seen without a restart. They capture this, so Reporting must outlive their use.
  o.BaseURL = [this] { return app_.APIClient()->ActiveBaseURL(); };
  o.APIIndex = [this] { return reportingAPIIndex(); };
  o.ConnectionState = [this] { return reportingConnectionState(); };
  o.Clock = &app_.Clock();
  o.Log = [&app = app_](std::string_view line) { app.writeSupportLog(line); };
  // Runs after the defaults are set, so it can replace any of them.
  if (opts_.managerOptions) opts_.managerOptions(o);
  auto m = reporting::Manager::New(std::move(o));
  if (!m) return m.error();
  auto crash = reporting::CrashReporter::New(*m, opts_.crash);
  {
    // This scope has to end before the config is applied, because applyReportingConfig takes mu_
    // again through the accessors.
    std::lock_guard lk(mu_);
    manager_ = *m;
    crash_ = crash;
  }
  // Config that was loaded before the manager existed would otherwise wait for the next update.
  applyReportingConfig(app_.AppConfig()->Current());
  return {};
}

void Reporting::UIRecover() {
  if (auto c = crashReporter()) c->UIRecover();
}

void Reporting::applyReportingConfig(const appconfig::Snapshot& snap) {
  auto m = manager();
  // A snapshot without a fetch time did not come from a fetch, so it must not mark the config as
  // known.
  if (!m || snap.FetchedAt.IsZero()) return;
  reporting::Config cfg;
  cfg.Known = true;
  cfg.AnalyticsEnabled = snap.Flags.UsageAnalyticsEnabled;
  cfg.CrashEnabled = snap.Flags.CrashReportsEnabled;
  cfg.RegionTier = snap.RegionTier;
  // Used unless the snapshot brings a rate of its own.
  cfg.ErrorSampleRate = 0.25;
  if (snap.ClientReporting) {
    cfg.AnalyticsSample = snap.ClientReporting->AnalyticsSample;
    cfg.PolicyVersion = snap.ClientReporting->PolicyVersion;
    if (snap.ClientReporting->ErrorSampleRate) cfg.ErrorSampleRate = *snap.ClientReporting->ErrorSampleRate;
    // The identity is passed on only while someone is logged in; otherwise cfg.UID stays unset
    // even if the snapshot has one.
    if (app_.Session().Current().IsLoggedIn) cfg.UID = snap.ClientReporting->AnalyticsUID;
  }
  m->ApplyConfig(std::move(cfg));
  // Must follow ApplyConfig, since it reads the state that call updates.
  reportingActivated();
  if (auto c = crashReporter()) {
    // The folder from the options replaces the channel's usual one. A service exit is picked up
    // only after the crash setting of this snapshot has been applied.
    const std::string folder =
        opts_.serviceCrashFolder.empty() ? servicecrash::Directory(app_.Channel()) : opts_.serviceCrashFolder;
    (void)c->ConsumeServiceExit(folder);
  }
}

void Reporting::reportingActivated() {
  auto m = manager();
  if (!m || !m->CurrentState().AnalyticsEnabled) return;
  // Config, preferences and consent can all lead here, but the manager is opened this way once.
  // The checks above come first, so a call made while analytics is off does not use up that one
  // chance.
  std::call_once(reportingOpen_, [&] { m->Open(true); });
}

base::Result<base::OrderedJson> Reporting::GetReportingPreferences() {
  auto m = manager();
  if (!m) return base::Fail(ErrReportingUnavailable);
  base::OrderedJson j = m->Preferences();
  return j;
}

Error Reporting::SetReportingPreferences(bool usageAnalytics, bool crashReports) {
  auto m = manager();
  if (!m) return ErrReportingUnavailable;
  // If the choice could not be stored, reporting is not activated.
  if (Error e = m->SetPreferences(usageAnalytics, crashReports)) return e;
  reportingActivated();
  return {};
}

Error Reporting::AcknowledgeReportingConsent() {
  auto m = manager();
  if (!m) return ErrReportingUnavailable;
  if (Error e = m->AcknowledgeConsent()) return e;
  reportingActivated();
  return {};
}

void Reporting::TrackFeatureUse(std::string_view key) { track("feature_use", {{"key", std::string(key)}}); }

void Reporting::track(std::string_view event, const base::Json& props) {
  // Nothing is queued here: an event that arrives before the manager exists is lost.
  if (auto m = manager()) m->Track(event, props);
}

int Reporting::reportingAPIIndex() const {
  const std::string active = app_.APIClient()->ActiveBaseURL();
  const auto urls = app_.APIClient()->BaseURLs();
  auto it = std::find(urls.begin(), urls.end(), active);
  // An active address that is not in the list gives 0, the same as the first entry.
  return it == urls.end() ? 0 : static_cast<int>(it - urls.begin());
}

std::string Reporting::reportingConnectionState() const {
  ConnectionFeature* feature = app_.Connection();
  // A dynamic_cast of a null pointer gives null, so a missing feature is dealt with by the check
  // further down.
  auto* core = dynamic_cast<connection::Core*>(feature);
  if (core) {
    // A live connection counts as connected only after a successful probe, and then the progress
    // phase is not consulted. Without one the phase decides: empty or "idle" is disconnected,
    // anything else is connecting.
    if (auto live = core->live().current(); live && live->ProbeSuccess > 0) return "connected";
  }
  if (!feature) return "disconnected";
  const base::OrderedJson p = feature->GetConnectProgress();
  // Presence and type are checked first, because the JSON library throws on a get of the wrong
  // type and does not allow reading a missing key from a const object.
  const std::string phase = p.is_object() && p.contains("phase") && p["phase"].is_string() ? p["phase"].get<std::string>() : "";
  return phase.empty() || phase == "idle" ? "disconnected" : "connecting";
}

void Reporting::observeReportingDomainSwitch(int from, int to, const std::string& reason) {
  track("api_domain_switch", {{"from_idx", from}, {"to_idx", to}, {"reason", reason}});
}

void Reporting::observeReportingRequest(const base::Context& ctx, const api::RequestObservation& o) {
  // Only requests made within a connection attempt carry this value in their context.
  if (auto rc = ctx.Value<connection::ReportingConnectKey>(); rc && *rc) {
    // Compared with the route's template, so {id} is literal text here and not a server's id.
    const bool route = o.Route == "/api/v1/client/config/{id}" || o.Route == "/api/v1/client/connect";
    // A 200 whose body could not be decoded also counts as failed.
    const bool failed = o.StatusCode < 200 || o.StatusCode >= 300 || o.DecodeFailed;
    if (route && failed) {
      // The attempt is shared, so its lock is taken. A later failure overwrites the id, and
      // connectFailed sends the last one as rid.
      std::lock_guard lk((*rc)->mu);
      (*rc)->requestID = o.RequestID;
    }
  }
  // Diagnostics get every request, whether or not it belonged to a connection attempt.
  observeDiagnosticRequest(o);
}

api::ActivityRequest activityRecord(std::string event, std::string trigger, std::string result, std::string variant,
                                    const reporting::Manager* m) {
  api::ActivityRequest r;
  r.Event = std::move(event);
  r.Trigger = std::move(trigger);
  r.Result = std::move(result);
  r.Variant = std::move(variant);
  // The install id goes out only with the user's consent. Without it, or without a manager, the
  // record says outright that consent is absent.
  if (m && m->UserConsent()) {
    r.InstallID = m->InstallID();
  } else {
    r.AnalyticsConsent = false;
  }
  return r;
}

api::ActivityRequest Reporting::activityRequest(std::string event, std::string trigger, std::string result,
                                                std::string variant) const {
  // The temporary shared pointer lives until the whole expression is done, so the raw pointer
  // stays valid during the call.
  return activityRecord(std::move(event), std::move(trigger), std::move(result), std::move(variant), manager().get());
}

void Reporting::reportingAuthResult(std::string_view event, std::string_view method, const Error& err) {
  // The error's text is not sent, only that the attempt failed.
  track(event, {{"method", std::string(method)}, {"result", err ? "fail" : "ok"}, {"err", err ? "other" : ""}});
}

void Reporting::connectBegun(const connection::ReportingConnect& rc) { track("connect_start", {{"mode", rc.mode}}); }

void Reporting::connectFailed(const base::Context& ctx, connection::ReportingConnect& rc, const Error& err) {
  if (!err) return;
  base::Json props;
  {
    std::lock_guard lk(rc.mu);
    // Worked out before the properties are filled in, because the call can move rc.stage to
    // "probe" and the event must show the stage that matches its code.
    const std::string code = connectFailureCode(ctx, rc, err);
    props = {{"node_type", rc.nodeType},
             {"stage", rc.stage},
             {"err", code},
             {"mode", rc.mode},
             {"ms_b", elapsedBucket(app_.Clock().Since(rc.started))},
             {"attempt", std::clamp(rc.attempt, 1, 3)},
             {"net", "other"}};
    // The request id is added only for the stages config and report, and only if a failed request
    // left one.
    if ((rc.stage == "config" || rc.stage == "report") && !rc.requestID.empty()) props["rid"] = rc.requestID;
  }
  track("connect_failed", props);
}

void Reporting::connectSucceeded(const connection::ReportingConnect* rc, const api::GroupedServer& server) {
  // Without an attempt record the time runs from here, which gives the shortest bucket, and the
  // mode stays manual.
  base::Time started = now();
  std::string mode = "manual";
  if (rc) {
    std::lock_guard lk(rc->mu);
    started = rc->started;
    mode = rc->mode;
  }
  // Stays 0 when the progress names no attempt. The clamp below then sends 1, and a seventh
  // attempt is sent as 3.
  int attempt = 0;
  if (ConnectionFeature* c = app_.Connection()) {
    const base::OrderedJson p = c->GetConnectProgress();
    if (p.is_object() && p.contains("attempt") && p["attempt"].is_number_integer()) attempt = p["attempt"].get<int>();
  }
  base::Json props = {{"mode", mode},
                      {"node_type", app::CategoryOf(server)},
                      {"ms_b", elapsedBucket(app_.Clock().Since(started))},
                      {"attempt", std::clamp(attempt, 1, 3)},
                      {"net", "other"}};
  // Only a code of two characters is sent; anything else leaves the key out.
  if (std::string cc = reportingCountry(server); cc.size() == 2) props["node_cc"] = cc;
  track("connect_success", props);
}

void Reporting::sessionChanged() {
  if (auto m = manager()) m->ClearIdentity();
  clearDiagnosticsSession();
}

void Reporting::Shutdown() {
  auto crash = crashReporter();
  auto m = manager();
  // Flushed while the manager it was built on is still open, with a limit of two seconds so that
  // quitting is not held up. The manager closes next and the crash reporter after it.
  if (crash) (void)crash->Flush(std::chrono::seconds(2));
  if (m) m->Close();
  if (crash) crash->Close();
  clearDiagnosticsSession();
  app_.cancelRecovery();
  app_.Diagnostics().Close();
}

// ---- wiring

namespace {

// Lets the seams, made before the App exists, reach its reporting once the App built it.
struct ReportingSlot {
  // Atomic, so a seam running on another thread sees either null or an object that has been
  // announced.
  std::atomic<Reporting*> reporting{nullptr};
};

}  // namespace

// Must run before the App is built from these dependencies, and after other code has set the seams
// that are chained here, since their earlier handlers are captured now. The seams without a prev
// are simply replaced.
void InstallReporting(AppDeps& d, ReportingOptions opts) {
  auto slot = std::make_shared<ReportingSlot>();
  AppSeams& s = d.seams;
  // Every closure holds the slot through a shared pointer, so it outlives Reporting and can still
  // be asked safely whether one exists.
  d.reporting = [slot, opts](App& app) -> std::unique_ptr<ReportingFeature> {
    return std::make_unique<Reporting>(app, opts, [slot](Reporting* r) { slot->reporting.store(r); });
  };
  s.trackForeground = [slot] {
    if (Reporting* r = slot->reporting.load()) {
      // Goes straight to the manager, without the analytics check or the once flag of
      // reportingActivated.
      if (auto m = r->manager()) m->Open(false);
    }
  };
  s.authResult = [slot](std::string_view event, std::string_view method, const Error& err) {
    if (Reporting* r = slot->reporting.load()) r->reportingAuthResult(event, method, err);
  };
  s.activityRequest = [slot](std::string event, std::string trigger, std::string result, std::string variant) {
    Reporting* r = slot->reporting.load();
    // Unlike the other seams this one has to return something, so without a Reporting it builds a
    // record that has no install id.
    return activityRecord(std::move(event), std::move(trigger), std::move(result), std::move(variant),
                          r ? r->manager().get() : nullptr);
  };
  s.reapplyReportingPolicy = [slot](App& app) {
    if (Reporting* r = slot->reporting.load()) r->applyReportingConfig(app.AppConfig()->Current());
  };
  // Wraps the factory already set. A feature that is not a connection::Core is passed through
  // without hooks, and so is a null one.
  d.connection = [inner = d.connection, slot](App& app) -> std::unique_ptr<ConnectionFeature> {
    std::unique_ptr<ConnectionFeature> feature = inner ? inner(app) : nullptr;
    auto* core = dynamic_cast<connection::Core*>(feature.get());
    if (!core) return feature;
    connection::ReportingHooks h;
    h.begun = [slot](connection::ReportingConnect& rc) {
      if (Reporting* r = slot->reporting.load()) r->connectBegun(rc);
    };
    h.failed = [slot](const base::Context& ctx, connection::ReportingConnect& rc, const Error& err) {
      if (Reporting* r = slot->reporting.load()) r->connectFailed(ctx, rc, err);
    };
    h.succeeded = [slot](const base::Context&, const connection::ReportingConnect* rc, const api::GroupedServer& g) {
      if (Reporting* r = slot->reporting.load()) r->connectSucceeded(rc, g);
    };
    core->setReportingHooks(std::move(h));
    // Changes only trackEvent and leaves the other network hooks as they were.
    core->network().updateHooks([slot](connection::NetworkHooks& nh) {
      nh.trackEvent = [slot](const std::string& event, const base::OrderedJson& fields) {
        // Track takes the plain JSON type, so the ordered fields are converted by way of their
        // text.
        if (Reporting* r = slot->reporting.load()) r->track(event, base::Json::parse(fields.dump()));
      };
    });
    return feature;
  };
  s.observeReportingRequest = [slot](const base::Context& ctx, const api::RequestObservation& o) {
    if (Reporting* r = slot->reporting.load()) r->observeReportingRequest(ctx, o);
  };
  s.observeReportingDomainSwitch = [slot](int from, int to, const std::string& reason) {
    if (Reporting* r = slot->reporting.load()) r->observeReportingDomainSwitch(from, to, reason);
  };
  s.recordSupportClassification = [slot](const std::string& line) {
    if (Reporting* r = slot->reporting.load()) r->recordSupportClassification(line);
  };
  // The capture moves the old handler out before the new one is assigned, so the chain does not
  // call itself. The old handler runs first, and diagnostics get the snapshot before reporting
  // does.
  s.applyConfigPolicies = [prev = std::move(s.applyConfigPolicies), slot](App& app, const appconfig::Snapshot& snap) {
    if (prev) prev(app, snap);
    if (Reporting* r = slot->reporting.load()) {
      r->applyDiagnosticsConfig(snap);
      r->applyReportingConfig(snap);
    }
  };
  // Neither a signed-out user nor the next account may carry the last account's identity.
  s.onSessionCleared = [prev = std::move(s.onSessionCleared), slot](App& app, const base::Context& ctx) {
    if (prev) prev(app, ctx);
    if (Reporting* r = slot->reporting.load()) r->sessionChanged();
  };
  s.onSessionEstablished = [prev = std::move(s.onSessionEstablished), slot](App& app, const base::Context& ctx,
                                                                            const auth::Session& session) {
    if (prev) prev(app, ctx, session);
    // Clearing on sign-in as well covers a change of account that had no sign-out in between.
    if (Reporting* r = slot->reporting.load()) r->sessionChanged();
  };
  s.trackSettingChange = [prev = std::move(s.trackSettingChange), slot](const std::string& key,
                                                                        const std::string& value) {
    if (prev) prev(key, value);
    if (Reporting* r = slot->reporting.load()) r->track("setting_change", {{"key", key}, {"value", value}});
  };
  s.updateMembership = [prev = std::move(s.updateMembership), slot](std::string_view member) {
    if (prev) prev(member);
    if (Reporting* r = slot->reporting.load()) {
      // Needs the manager itself and not only Reporting, so a membership change before
      // InitializeReporting is not passed on.
      if (auto m = r->manager()) m->UpdateMembership(member);
    }
  };
}

}  // namespace ormel::desktop::account
