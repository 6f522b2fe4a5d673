/*
 * Builds the desktop program's application object, runs backend calls under the account session
 * and takes everything down again. Construction follows dependency order: stores, the backend
 * client, the services over it, the server catalogue, the session coordinator and then the
 * optional features, so callbacks made early test for collaborators that come later. Calls that
 * need the account session go through authed, which ensures a session, runs the call and on
 * failure logs, applies account policy and lets the coordinator choose between one rerun and an
 * error. Optional behaviour sits in seams_, whose members are tested before use because calling an
 * empty std::function throws.
 */
#include "internal/desktop/app.h"

#include <filesystem>
#include <utility>

#include "internal/api/base_url_store.h"
#include "internal/api/contract.h"
#include "internal/appconfig/config_fetcher.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/data_dir.h"
#include "internal/desktop/external_url.h"
#include "internal/desktop/policy.h"
#include "internal/ipc/records.h"
#include "internal/logging/redact.h"
#include "internal/platform/host.h"
#include "internal/version/version.h"

namespace ormel::desktop {

namespace fs = std::filesystem;
namespace errors = base::errors;
using base::Error;

namespace {

std::string join(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

}  // namespace

// The five fixed names come first, then up to three conditional ones. With both flags on, channel
// "test" and product " Ormel ", the list has eight entries: the product is trimmed and compared
// without regard to case, while the channel must match exactly.
std::vector<std::string> capabilitiesFor(const appconfig::FeatureFlags& flags, std::string_view channel,
                                         std::string_view product) {
  std::vector<std::string> caps = {"free_shared_nodes_v1", "auth_hardening_v1", "auto_select_v1",
                                   "shared_node_quality_v1", "shared_node_auto_connect_v1"};
  if (flags.ConnectionOwnershipEnabled) caps.emplace_back("connection_ownership_v1");
  if (flags.DedicatedNodesEnabled && base::EqualFold(base::TrimSpace(product), "ormel")) {
    caps.emplace_back("dedicated_nodes_v1");
  }
  if (channel == "test") caps.emplace_back("wireguard_v1");
  return caps;
}

namespace {

// How long the App waits for the service's answer to each method: a stalled or hung service
// must never hold a window's call for good. The service's own bounds set the long ones: a stop
// waits for its clean-up (60 s), the kill switch and the policy run under 30 s, a geo download
// has 90 s per exchange for each of two files.
base::Duration pipeCallLimit(std::string_view m) {
  namespace method = ipc::method;
  using std::chrono::seconds;
  if (m == method::StopTunnel) return seconds(90);
  if (m == method::StartTunnel) return seconds(75);
  // Two files at 90 s for one exchange each take 180 s, so this leaves 120 s for further exchanges
  // and the rest of the work.
  if (m == method::UpdateGeoAssets) return seconds(300);
  if (m == method::ApplyKillSwitch) return ipc::kKillSwitchCallLimit;
  if (m == method::UpdateTunnelPolicy || m == method::UpdateRouting) return seconds(35);
  if (m == method::ProbeTunnel) return seconds(20);
  if (m == method::BeginRecoverySwitch || m == method::EndRecoverySwitch || m == method::NotifyTunnelRecovery ||
      m == method::SetKeepConnected) {
    return seconds(10);
  }
  // A method not named above gets this short limit, so a new one that takes longer needs its own
  // line, or the App gives up on it after 5 s.
  return seconds(5);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// dataDir_ must stay declared ahead of the paths: d.dataDir has been moved from by then, so they
// are joined from the member.
App::App(Passkey, AppDeps d)
    : seams_(std::move(d.seams)),
      clock_(d.clock ? d.clock : &base::RealClock()),
      channel_(std::move(d.channel)),
      dataDir_(std::move(d.dataDir)),
      identity_{"windows", "ormel", version::AppVersion()},
      sessionPath_(join(dataDir_, auth::kSessionFileName)),
      routingPath_(join(dataDir_, app::kRoutingPreferencesFileName)),
      settingsPath_(join(dataDir_, kDesktopSettingsFileName)),
      disconnectQueuePath_(join(dataDir_, kPendingDisconnectsFileName)),
      activeConnectionPath_(join(dataDir_, kActiveConnectionFileName)),
      appConfigPath_(join(dataDir_, appconfig::kCacheFileName)),
      baseURLPath_(join(dataDir_, api::kBaseURLStoreFile)),
      trafficPromptPath_(join(dataDir_, app::kTrafficPromptsFileName)) {
  // The limits are applied by a wrapper round the transport, timed on clock_, so they hold for
  // every call of this client. Without a transport the client is given null instead of a wrapper
  // round nothing.
  ipcClient_ = std::make_unique<ipc::Client>(
      d.transport ? std::make_shared<ipc::LimitedTransport>(std::move(d.transport), pipeCallLimit, clock_) : nullptr);
  opener_ = d.opener ? std::move(d.opener) : platform::SystemOpener();
  loginItem_ = d.loginItem ? std::move(d.loginItem) : platform::SystemLoginItem();
  executablePath_ = std::move(d.executablePath);
  geoAssetDir_ = std::move(d.geoAssetDir);
  proxyAdapter_ = std::make_shared<service::network::NoopAdapter>();
  hostNetwork_ = d.hostNetwork;
  probeRunner_ = std::move(d.probeRunner);
  resolveDirectAddress_ = std::move(d.resolveDirectAddress);
  qualityInbound_ = std::move(d.qualityInbound);
  failureMemory_.Now = clock_;
  // Root of the control tasks' context. It hangs off Background, not off a window's call, so it
  // ends only through controlCancel_, which ServiceShutdown and the destructor call.
  std::tie(controlContext_, controlCancel_) = base::WithCancel(base::Background());

  tokenStore_ = auth::NewTokenStore(dataDir_, d.dataProtection);
  // A save no caller sees goes to the support log (whatever the diagnostics switch says).
  auto saveLog = [this](std::string_view line) { writeSupportLog(line); };
  // saveLog may already run during construction: writeSupportLog reads only seams_, clock_ and
  // dataDir_, which the initialiser list has set.
  sessionStore_ = std::make_shared<auth::SessionStore>(sessionPath_, tokenStore_, saveLog);
  deviceIDs_ = std::make_shared<auth::DeviceIDStore>();
  deviceIDs_->Path = join(dataDir_, auth::kDeviceIDFileName);
  auto host = platform::HostName();
  // When the host name cannot be read, the seed is ":" followed by the data folder.
  deviceIDs_->LegacySeed = (host ? *host : std::string()) + ":" + dataDir_;
  // Captures the store itself and not the App, so the callback stays valid for as long as the
  // device ID store holds it.
  deviceIDs_->HasLegacySession = [store = sessionStore_] { return store->Exists(); };
  networkSource_ = std::move(d.networkSource);
  diagnosticsStore_ = std::make_unique<logging::DiagnosticStore>(join(LogsDir(), kDiagnosticsLogFileName), *clock_,
                                                                 logging::kDiagnosticMaxBytes);
  // A stalled download ends on the App's clock, as every other wait does.
  if (!d.directUpdate.clock) d.directUpdate.clock = clock_;
  directUpdate_ = selfupdate::New(UpdatesDir(), std::move(d.directUpdate));

  // One provider serves the backend client, the login manager and the connection preparer, so all
  // three present the same device ID.
  api::DeviceIDProvider deviceID = [ids = deviceIDs_](const base::Context&) { return ids->DeviceID(); };
  // The callbacks that capture this must not be called once the App is gone. Those that read a
  // seam look it up at call time and treat an empty one as no work or false.
  std::vector<api::Option> opts = {
      api::WithDeviceIDProvider(deviceID),
      api::WithContextRequestObserver([this](const base::Context& ctx, const api::RequestObservation& o) {
        if (seams_.observeReportingRequest) seams_.observeReportingRequest(ctx, o);
      }),
      api::WithDomainSwitchObserver([this](int from, int to, const std::string& reason) {
        if (seams_.observeReportingDomainSwitch) seams_.observeReportingDomainSwitch(from, to, reason);
      }),
      api::WithNetworkStatus(networkSource_),
      api::WithVPNConnected([this] { return seams_.vpnConnected && seams_.vpnConnected(); }),
      api::WithNetworkEventObserver([this](const api::NetworkEvent& e) {
        if (seams_.observeNetworkEvent) seams_.observeNetworkEvent(e);
      }),
      api::WithTunnelTransition([this] { return seams_.tunnelTransition && seams_.tunnelTransition(); }),
      api::WithNetworkProbeLogger([this](const std::string& line) { writeDiagnosticLog(line); }),
      api::WithTokenProvider([tokens = tokenStore_](const base::Context& ctx) { return tokens->LoadToken(ctx); }),
      api::WithBaseURLStore(std::make_shared<api::FileBaseURLStore>(baseURLPath_, saveLog)),
      api::WithGenerationProvider([this] { return sessionGeneration(); }),
  };
  for (auto& o : d.apiOptions) opts.push_back(std::move(o));
  apiClient_ = api::NewClient(std::move(opts));

  // The service handles share this one client, and with it the token, device ID, base URL store
  // and session generation set up above.
  configService_.emplace(apiClient_, identity_);
  diagnosticsService_.emplace(apiClient_, identity_);
  serverService_.emplace(apiClient_);
  connectionService_.emplace(apiClient_);
  trafficService_.emplace(apiClient_);
  engagementService_.emplace(apiClient_);
  purchaseService_.emplace(apiClient_);
  userService_.emplace(apiClient_);
  dedicatedService_.emplace(apiClient_);
  deviceService_.emplace(apiClient_);

  preferencesStore_ = std::make_shared<app::FilePreferencesStore>(routingPath_);
  routingManager_.emplace(api::RoutingService(apiClient_), preferencesStore_);
  loginManager_ = app::NewLoginManager(api::NewAuthService(apiClient_, identity_), sessionStore_, deviceID,
                                       identity_.AppVersion);
  traffic_ = std::make_unique<app::TrafficStateMerger>(trafficPromptPath_, saveLog);
  appConfig_ = appconfig::NewManager(std::make_shared<appconfig::ServiceFetcher>(*configService_), apiClient_,
                                     appConfigPath_, identity_.Product, identity_.Platform, identity_.AppVersion,
                                     base::TrimSpace(version::BuildNumber()), *clock_, saveLog);
  // The flag is read from the manager at each call, not copied, so a refreshed configuration
  // counts without building the preparer anew.
  connectionPreparer_.emplace(app::NewConnectionPreparer(*serverService_, *routingManager_, deviceID,
                                                         identity_.AppVersion)
                                  .WithRoutingEnabled([cfg = appConfig_] { return cfg->Flags().RoutingEnabled; }));

  // The catalogue is built before session_ and connection_, hence the null tests in its callbacks:
  // until those exist the user ID is empty and the mode is a default one.
  servers_ = std::make_unique<ServerCatalogue>(ServerCatalogueDeps{
      .clock = clock_,
      .cacheFile = std::filesystem::path(dataDir_) / kServerCacheFileName,
      .channel = channel_,
      .product = identity_.Product,
      .fetch = [this](const base::Context& ctx) -> base::Result<api::GroupedServersResponse> {
        // authed passes back only an error, so the reply leaves through this variable. A rerun
        // after a session rebuild overwrites it, and it is set whenever authed succeeds.
        std::optional<api::GroupedServersResponse> got;
        base::Error err = authed(ctx, app::EndpointClass::Read, [&](const base::Context& c) -> base::Error {
          auto r = serverService_->FetchGroupedServers(c);
          if (!r) return r.error();
          got = std::move(*r);
          return {};
        });
        if (err) return base::Fail(err);
        return std::move(*got);
      },
      .fetchDirect = [this](const base::Context& ctx) { return serverService_->FetchGroupedServers(ctx); },
      .userID = [this] { return session_ ? session_->Current().UserID : std::string(); },
      .generation = [this] { return sessionGeneration(); },
      .freeSharedEnabled = [this] { return appConfig_->Flags().FreeSharedNodesEnabled; },
      .mode = [this] { return connection_ ? connection_->serverListMode() : ServerListMode{}; },
      .applyNetworkAccess =
          [this](const api::NetworkAccess& access) {
            // Replaces only the network access of a state already held. With no state yet, nothing
            // is applied, so a server list alone never creates a traffic state.
            auto [state, present] = traffic_->Current();
            if (!present) return;
            state.NetworkAccess = access;
            traffic_->Apply(state);
          },
  });

  if (d.beforeSession) d.beforeSession(*this);
  session_ = app::NewSessionCoordinator(
      loginManager_, sessionStore_, tokenStore_,
      [this](const base::Context& ctx) { onSessionCleared(ctx); },
      [this](const base::Context& ctx, const auth::Session& s) { onSessionEstablished(ctx, s); },
      [this](const std::string& line) { writeSupportLog(line); });
  session_->SetClock(*clock_);
  // Published only after the clock is set, so a request task that reads the pointer finds a
  // coordinator ready for use. Until here sessionGeneration answers 0.
  sessionPtr_.store(session_.get());

  apiClient_->SetCapabilities(capabilitiesFor(appConfig_->Flags(), channel_, identity_.Product));
  // If the settings cannot be loaded, the client keeps the language it was built with.
  if (auto s = loadDesktopSettings()) apiClient_->SetAcceptLanguage(api::AcceptLanguageFor(s->Language));
  // Each factory gets an App that is complete but for the features after it: while reporting is
  // built, Connection(), Commerce() and AccountPages() still return null.
  if (d.reporting) reporting_ = d.reporting(*this);
  if (d.connection) connection_ = d.connection(*this);
  if (d.commerce) commerce_ = d.commerce(*this);
  if (d.accountPages) accountPages_ = d.accountPages(*this);
  if (seams_.restoreActiveConnection) seams_.restoreActiveConnection(*this);
}

// Follow-ups end first because they use the collaborators released below. The features go before
// the session coordinator, and members not reset here are destroyed afterwards in reverse order of
// declaration.
App::~App() {
  closeSessionFollowUps();
  accountPages_.reset();
  commerce_.reset();
  // The control tasks use the collaborators below: they end first.
  if (connection_) connection_->Close();
  // The manager's flush loop asks the core for the connection state: it ends before the core.
  reporting_.reset();
  connection_.reset();
  directUpdate_.reset();
  // Cleared before the coordinator is destroyed, so a later load in sessionGeneration gives 0 and
  // not a dangling pointer.
  sessionPtr_.store(nullptr);
  session_.reset();
  if (controlCancel_) controlCancel_();
}

// Ends the work but releases no collaborator, so accessors stay usable until the destructor. The
// destructor then repeats the cancel, the follow-ups' closing and the core's Close, which must
// therefore all bear a second call.
base::Error App::ServiceShutdown() {
  if (controlCancel_) controlCancel_();
  closeSessionFollowUps();
  // Closing the core marks its control loop closed, cancels it and waits for its tasks.
  if (connection_) connection_->Close();
  if (reporting_) {
    reporting_->Shutdown();
  } else {
    // Without the reporting feature the App itself cancels recovery and closes the diagnostics
    // store, in that order.
    if (seams_.cancelRecovery) seams_.cancelRecovery();
    diagnosticsStore_->Close();
  }
  return {};
}

// These three only compute paths. writeSupportLog creates the logs folder itself before it
// appends.
std::string App::LogsDir() const { return join(dataDir_, kLogsDirName); }
std::string App::SupportLogPath() const { return join(LogsDir(), kSupportLogFileName); }
std::string App::UpdatesDir() const { return join(dataDir_, kUpdatesDirName); }

uint64_t App::sessionGeneration() const {
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread clears sessionPtr_ in between.
  app::SessionCoordinator* s = sessionPtr_.load();
  return s ? s->Generation() : 0;
}

base::Result<DesktopSettingsOutput> App::loadDesktopSettings() const {
  // The qualification is needed: inside the class the plain name finds this member and hides the
  // free function.
  return desktop::loadDesktopSettings(settingsPath_);
}

// Called by newApp after the constructor has returned, so the watchers receive a finished App.
void App::startWatchers() {
  // Each runs for the life of the process once its feature exists; none runs before.
  if (seams_.watchDeviceNetwork) seams_.watchDeviceNetwork(*this);
  if (seams_.watchLadder) seams_.watchLadder(*this);
  if (seams_.watchClock) seams_.watchClock(*this);
}

void App::logNetworkFailure(const base::Context& ctx, const Error& err) {
  if (seams_.logNetworkFailure) seams_.logNetworkFailure(ctx, err);
}

void App::policyStopTunnel(const base::Context& ctx, const std::string& reason) {
  if (seams_.policyStopTunnel) seams_.policyStopTunnel(ctx, reason);
}

void App::recordPolicyStop(const std::string& kind, int status) {
  logging::Record r;
  r.Level = "warn";
  r.Cat = "policy";
  r.Event = "policy_stop";
  r.Fields = {{"kind", kind}, {"status", status}};
  (void)diagnosticsStore_->Record(r);
}

Error App::authed(const base::Context& ctx, app::EndpointClass cls, const AuthedCall& call) {
  if (cls != app::EndpointClass::Auth) {
    auto s = session_->EnsureSession(ctx);
    if (!s) {
      logNetworkFailure(ctx, s.error());
      return s.error();
    }
  }
  // Read after a session is ensured and before the call runs. If the session moves from generation
  // 4 to 5 while the call is in flight, HandleAuthError still receives 4 and can tell that the
  // error belongs to the older session.
  const uint64_t callGeneration = session_->Generation();
  Error err = call(ctx);
  if (!err) return {};

  logNetworkFailure(ctx, err);
  if (policyStopRequired(err)) {
    // The translation serves only the record's kind and status; the caller still gets the
    // untranslated error.
    AppError t = translate(err);
    recordPolicyStop(t.Kind, t.Status);
    policyStopTunnel(ctx, policyDisconnectReason(err));
  }
  // A session reset that the repair below starts stops the tunnel with this reason.
  if (api::IsSessionInvalid(err)) setSessionEndReason("session_expired");
  app::AuthAction action = session_->HandleAuthError(ctx, err, cls, callGeneration);
  // Emptied whatever the outcome, so a reason that no reset took cannot label a later sign-out.
  setSessionEndReason({});

  switch (action) {
    case app::AuthAction::Rebuilt:
      // Runs once more and not in a loop: a second failure goes straight to the caller, without
      // another repair.
      return call(ctx);
    case app::AuthAction::LoginRequired:
      // Joining keeps the backend's error beside the marker, so a caller can test for either.
      return errors::Join(err, app::ErrLoginRequired);
    case app::AuthAction::RebuildFailed:
      return errors::Join(err, app::ErrSessionRebuildBackingOff);
    default:
      return err;
  }
}

void App::writeDiagnosticLog(std::string_view message) {
  // Settings are loaded for each message, so a changed switch takes effect at the next line. A
  // failed load counts as switched off.
  auto s = loadDesktopSettings();
  if (s && s->DiagnosticLogsEnabled) writeSupportLog(message);
}

void App::writeSupportLog(std::string_view message) {
  // The seam gets the message as passed in, before redaction, and gets it even when the folder
  // cannot be made and the line is dropped.
  if (seams_.recordSupportClassification) seams_.recordSupportClassification(std::string(message));
  if (base::MkdirAll(LogsDir(), 0700)) return;
  std::string line = base::FormatRFC3339Nano(clock_->Now().UTC()) + " " + logging::Redact(message) + "\n";
  (void)base::AppendLogFile(SupportLogPath(), line, kSupportLogMaxBytes);
}

Error App::openExternalURL(std::string_view url) {
  // The trimmed copy is both checked and opened, so the opener gets exactly the text that passed.
  std::string u = base::TrimSpace(url);
  if (Error e = checkExternalURL(u)) return e;
  return opener_->OpenURL(u);
}

Error App::revealPath(std::string_view path) { return opener_->RevealPath(path); }

void App::setSessionEndReason(std::string reason) {
  std::lock_guard lk(sessionEndMu_);
  sessionEndReason_ = std::move(reason);
}

std::string App::takeSessionEndReason() {
  std::lock_guard lk(sessionEndMu_);
  // Reading and emptying happen under one lock, so a reason is handed out once: after
  // "session_expired" is stored, the first call returns it and the next returns "user".
  std::string r = std::exchange(sessionEndReason_, std::string());
  return r.empty() ? "user" : r;
}

std::shared_ptr<App> newApp(AppDeps deps) {
  auto a = std::make_shared<App>(App::Passkey{}, std::move(deps));
  // startWatchers is private and reached here through friendship. An App constructed directly has
  // no watchers running.
  a->startWatchers();
  return a;
}

AppDeps DesktopAppDeps(std::shared_ptr<ipc::Transport> transport) {
  AppDeps d;
  d.transport = std::move(transport);
  d.networkSource = std::make_shared<networkstatus::SystemSource>();
  d.channel = version::AppChannel();
  // Needs the channel set on the line above, as the data folder is chosen by it.
  d.dataDir = appDataDir(d.channel);
  return d;
}

// Leaves the seams and feature factories empty, so Connection(), Commerce(), AccountPages() and
// Reporting() return null. A caller that wants them fills DesktopAppDeps and calls newApp.
std::shared_ptr<App> NewApp(std::shared_ptr<ipc::Transport> transport) {
  return newApp(DesktopAppDeps(std::move(transport)));
}

std::string App::resolveDirectAddress(const base::Context& ctx) const {
  if (!hostNetwork_ || !resolveDirectAddress_) return {};
  return resolveDirectAddress_(ctx);
}

}  // namespace ormel::desktop
