#pragma once
// The desktop program's one application object. Every operation the web front end calls goes
// through it (bindings.h), and it owns every collaborator of the desktop side: the pipe client
// of the tunnel service, the backend client with its service handles, the account stores and
// managers, the diagnostics log, routing and connection preparation.
//
// No shell dependency: the console tool's connect test builds one too, over the same pipe and
// the same per-user data folder.
//
// Built once, never rebuilt. Collaborators are fixed by the constructor and read without a
// lock afterwards; mutable state lives in groups, each under its own lock, and no lock of the
// App is held across a pipe or backend call. Locks, none taken inside another: sessionEndMu_
// guards the session end reason, deepLinkMu_ the waiting deep links, connectionStateMu_ the last
// connection state, configRefreshMu_ the time of the last configuration refresh, recentMu_ the
// recent-server account and its files, followUpMu_ the cancel of a new session's follow-ups and
// whether they may still start.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/client.h"
#include "internal/api/service_account.h"
#include "internal/api/service_config.h"
#include "internal/api/service_connection.h"
#include "internal/api/service_dedicated.h"
#include "internal/api/service_diagnostics.h"
#include "internal/api/service_engagement.h"
#include "internal/api/service_purchase.h"
#include "internal/api/service_servers.h"
#include "internal/app/connection_preparer.h"
#include "internal/app/login_manager.h"
#include "internal/app/preferences_store.h"
#include "internal/app/routing_manager.h"
#include "internal/app/session_coordinator.h"
#include "internal/app/traffic_state.h"
#include "internal/appconfig/manager.h"
#include "internal/auth/device_id.h"
#include "internal/auth/session_store.h"
#include "internal/auth/token_store.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/desktop/account_pages_feature.h"
#include "internal/desktop/commerce_feature.h"
#include "internal/desktop/config_output.h"
#include "internal/desktop/connection_feature.h"
#include "internal/desktop/info_output.h"
#include "internal/desktop/recent_servers.h"
#include "internal/desktop/reporting_feature.h"
#include "internal/desktop/server_catalogue.h"
#include "internal/desktop/session_output.h"
#include "internal/desktop/settings.h"
#include "internal/ipc/client.h"
#include "internal/logging/diagnostic_store.h"
#include "internal/networkstatus/source.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/login_item.h"
#include "internal/platform/opener.h"
#include "internal/reachability/failure_memory.h"
#include "internal/reachability/probe_journal.h"
#include "internal/reachability/stall_detector.h"
#include "internal/selfupdate/updater.h"
#include "internal/service/network/adapter.h"

namespace ormel::desktop {

inline constexpr std::string_view kLogsDirName = "logs";
inline constexpr std::string_view kSupportLogFileName = "koravi-desktop.log";
// The support log starts anew past this many bytes, the cap the diagnostics log keeps too
// (well under what a debug export reads of one file).
inline constexpr int64_t kSupportLogMaxBytes = 2'500'000;
inline constexpr std::string_view kDiagnosticsLogFileName = "diagnostics.jsonl";
inline constexpr std::string_view kUpdatesDirName = "updates";
inline constexpr std::string_view kPendingDisconnectsFileName = "pending-disconnects.json";
inline constexpr std::string_view kActiveConnectionFileName = "active-connection.json";
// How long a new session's answer waits for its follow-up fetches (server list, traffic
// state); they go on after it.
inline constexpr base::Duration kSessionFollowUpWait = std::chrono::seconds(1);

class App;

// What the connection core, recovery and the account services add to the App. Each is empty
// until its feature exists, and an empty one does nothing: none reports work that was not done.
struct AppSeams {
  // Stops the tunnel for the account's policy with the disconnect reason.
  std::function<void(const base::Context&, const std::string& reason)> policyStopTunnel{};
  // Records a classification of one support-log message in the diagnostics log.
  std::function<void(const std::string& message)> recordSupportClassification{};
  // Logs a failed backend call when it is a network failure.
  std::function<void(const base::Context&, const base::Error&)> logNetworkFailure{};
  // The backend client's reporting hooks.
  api::ContextRequestObserver observeReportingRequest{};
  api::DomainSwitchObserver observeReportingDomainSwitch{};
  // Whether the device is in a VPN context; whether a tunnel start or stop is under way.
  std::function<bool()> vpnConnected{};
  std::function<bool()> tunnelTransition{};
  // Further steps of the session coordinator's hooks (recovery, caches of the account
  // services): a stored session was cleared; a new one was adopted. Each runs after the
  // App's own steps.
  std::function<void(App&, const base::Context&)> onSessionCleared{};
  std::function<void(App&, const base::Context&, const auth::Session&)> onSessionEstablished{};
  // Stops the tunnel with the trigger sent to the service and the disconnect reason.
  std::function<base::Error(const base::Context&, const std::string& trigger, const std::string& reason)>
      stopTunnel{};
  // Releases the network block the kill switch holds.
  std::function<base::Error(const base::Context&)> releaseNetworkBlock{};
  // Whether a tunnel is active now (the live connection's truth).
  std::function<bool(const base::Context&)> tunnelActive{};
  // Applies a refreshed configuration's diagnostics settings and reporting policy.
  std::function<void(App&, const appconfig::Snapshot&)> applyConfigPolicies{};
  // Cancels desktop recovery.
  std::function<void()> cancelRecovery{};
  // The distribution channel ("direct" or a store's); empty when unknown.
  std::function<std::string()> distributionChannel{};
  // The card checkout in progress for the foreground record; none when empty.
  std::function<std::optional<base::OrderedJson>()> checkoutInProgress{};
  // Each softened network failure the backend client reports (the tunnel truth's records).
  std::function<void(const api::NetworkEvent&)> observeNetworkEvent{};
  // The service's status after each successful GetStatus (tunnel truth and recovery).
  std::function<void(App&, const ipc::StatusResult&)> observeStatus{};
  // Whether an auto-select run is under way (its connect progress neither idle nor failed).
  std::function<bool()> autoSelectRunning{};
  // The live connection; all empty without one.
  std::function<CurrentConnectionOutput()> currentConnection{};
  // Reconciles the kill switch with the mode of the current state.
  std::function<void(App&, const base::Context&)> reconcileKillSwitch{};
  // The kill switch goes on: prepares the backend client's control-plane DNS.
  std::function<void(App&, const base::Context&)> prepareControlDNS{};
  // The kill switch is on after a settings save: applies the policy of the disconnected mode
  // with the saved settings when that is the current mode.
  std::function<base::Error(App&, const base::Context&, const DesktopSettingsOutput&)> applyKillSwitchSettingPolicy{};
  // A checkout return of a deep link with its result.
  std::function<void(const std::string& result)> noteCheckoutReturn{};
  // The service's part of a debug export (its state and its own logs, already sanitised).
  std::function<std::string(App&, const base::Context&)> serviceDebugExport{};
  // The length of the pending disconnect queue; 0 when unknown.
  std::function<int()> pendingDisconnectCount{};
  // Takes up the live connection recorded by an earlier run, last step of construction.
  std::function<void(App&)> restoreActiveConnection{};
  // Connects a resolved recent server as the user's manual choice of that node: its access
  // check, the stored mode and the connect run.
  std::function<base::Result<base::OrderedJson>(App&, const base::Context&, const api::GroupedServer&)>
      connectRecentServer{};
  // The three watchers the constructor starts: device network, recovery ladder, clock.
  std::function<void(App&)> watchDeviceNetwork{};
  std::function<void(App&)> watchLadder{};
  std::function<void(App&)> watchClock{};
  // Recovery's front-end calls: a retry of the waiting ladder now, the recovery status, the
  // stability hint's tap.
  std::function<base::Error(const base::Context&)> retryLadderNow{};
  std::function<base::OrderedJson(const base::Context&)> recoveryStatus{};
  std::function<void(const base::Context&)> markStabilityHintTapped{};
  // Moves a stalled connection under the kill switch to another line.
  std::function<base::Result<base::OrderedJson>(const base::Context&)> switchBlockedLine{};
  // The recovery's free-user flag, set by every profile load.
  std::function<void(bool freeUser)> setRecoveryFreeUser{};
  // The account's membership ("vip", "trial" or "free") for the analytics manager.
  std::function<void(std::string_view member)> updateMembership{};
  // The routing choice's record when the front end returns to the foreground; the routing
  // again after a saved change of the kill switch or LAN access (a connected tunnel's rules
  // depend on both).
  std::function<void(App&, const base::Context&)> routingForeground{};
  std::function<void(App&, const base::Context&)> routingAfterPolicyChange{};
  // Analytics' "setting_change" event with its key and value.
  std::function<void(const std::string& key, const std::string& value)> trackSettingChange{};
  // Analytics of the App: a warm "app_open" on each return to the foreground; a sign-in's
  // outcome ("register_result" or "login_result", its method and error); the reporting policy
  // again after a restored signed-in session.
  std::function<void()> trackForeground{};
  std::function<void(std::string_view event, std::string_view method, const base::Error&)> authResult{};
  std::function<void(App&)> reapplyReportingPolicy{};
  // The backend's activity record, with the install identity only under the user's consent.
  std::function<api::ActivityRequest(std::string event, std::string trigger, std::string result,
                                     std::string variant)>
      activityRequest{};
};

// What newApp builds the App from.
struct AppDeps {
  std::shared_ptr<ipc::Transport> transport;
  std::shared_ptr<networkstatus::Source> networkSource;
  std::string dataDir;
  std::string channel;
  const base::Clock* clock = nullptr;  // the real clock when null; must outlive the App
  std::shared_ptr<platform::Opener> opener;
  platform::DataProtectionOptions dataProtection;
  // Applied after the eleven options of the desktop program (tests: channel, base URLs, clock,
  // loopback only).
  std::vector<api::Option> apiOptions;
  AppSeams seams;
  // The per-user start at sign-in; the system's when null.
  std::shared_ptr<platform::LoginItem> loginItem;
  // The program's own path for the start at sign-in; the running executable's when empty.
  std::string executablePath;
  // The folder of the geo files the App inspects itself when the service cannot be asked; the
  // program folder when empty.
  std::string geoAssetDir;
  // Tests: runs once the backend client exists and before the session coordinator does.
  std::function<void(const App&)> beforeSession;
  // Whether the App runs against the real machine's network (host discovery, the firewall);
  // false in tests.
  bool hostNetwork = true;
  // Replaces the built-in tunnel probe when set.
  ProbeRunner probeRunner{};
  // The address the proxy core's direct outbound binds to; empty when unknown. Asked only
  // when the App runs against the host network.
  std::function<std::string(const base::Context&)> resolveDirectAddress{};
  // The proxy core's quality inbound ("host:port") the quality-probe report dials; the
  // built-in one when empty (tests move it).
  std::string qualityInbound{};
  // Builds the connection core once the App's collaborators exist (connection::Install); the
  // connect operations answer "not_implemented" without one.
  std::function<std::unique_ptr<ConnectionFeature>(App&)> connection{};
  // The direct update's download transport (tests: the asset host's dial hook and certificate
  // authority) and its installer start; the system's when unset.
  selfupdate::UpdaterOptions directUpdate{};
  // Builds the account's commerce after the connection core (account::Install); its
  // operations answer "not_implemented" without one.
  std::function<std::unique_ptr<CommerceFeature>(App&)> commerce{};
  // Builds the account pages (devices, messages, promo codes, referrals, dedicated nodes) after
  // the commerce; their operations answer "not_implemented" without them.
  std::function<std::unique_ptr<AccountPagesFeature>(App&)> accountPages{};
  // Builds the account's reporting and diagnostics (account::Install) before the connection
  // core; their operations answer "not_implemented" without them.
  std::function<std::unique_ptr<ReportingFeature>(App&)> reporting{};
};

// An authenticated backend call, run with the call's context.
using AuthedCall = std::function<base::Error(const base::Context&)>;

class App {
 public:
  struct Passkey {
    explicit Passkey() = default;
  };
  App(Passkey, AppDeps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Paths fixed at construction (nothing is created by the constructor).
  const std::string& DataDir() const { return dataDir_; }
  const std::string& SessionPath() const { return sessionPath_; }
  const std::string& RoutingPath() const { return routingPath_; }
  const std::string& SettingsPath() const { return settingsPath_; }
  const std::string& DisconnectQueuePath() const { return disconnectQueuePath_; }
  const std::string& ActiveConnectionPath() const { return activeConnectionPath_; }
  const std::string& AppConfigPath() const { return appConfigPath_; }
  const std::string& BaseURLPath() const { return baseURLPath_; }
  const std::string& TrafficPromptPath() const { return trafficPromptPath_; }
  std::string LogsDir() const;
  std::string SupportLogPath() const;
  std::string UpdatesDir() const;
  const std::string& Channel() const { return channel_; }
  const api::ClientIdentity& Identity() const { return identity_; }

  // Collaborators, for the operations of the later features and for tests.
  ipc::Client& IPC() const { return *ipcClient_; }
  const std::shared_ptr<api::Client>& APIClient() const { return apiClient_; }
  app::SessionCoordinator& Session() const { return *session_; }
  const std::shared_ptr<auth::ProtectedTokenStore>& TokenStore() const { return tokenStore_; }
  const std::shared_ptr<auth::SessionStore>& SessionStore() const { return sessionStore_; }
  const std::shared_ptr<auth::DeviceIDStore>& DeviceIDs() const { return deviceIDs_; }
  const std::shared_ptr<appconfig::Manager>& AppConfig() const { return appConfig_; }
  app::TrafficStateMerger& Traffic() const { return *traffic_; }
  logging::DiagnosticStore& Diagnostics() const { return *diagnosticsStore_; }
  const app::ConnectionPreparer& Preparer() const { return *connectionPreparer_; }
  const app::RoutingManager& Routing() const { return *routingManager_; }
  // The routing choice's store (routing-preferences.json of the data folder).
  const app::FilePreferencesStore& Preferences() const { return *preferencesStore_; }
  const std::shared_ptr<networkstatus::Source>& NetworkSource() const { return networkSource_; }
  const base::Clock& Clock() const { return *clock_; }
  const api::ConnectionService& ConnectionAPI() const { return *connectionService_; }
  const api::TrafficService& TrafficAPI() const { return *trafficService_; }
  reachability::FailureMemory& FailureMemory() { return failureMemory_; }
  reachability::ProbeJournal& ProbeJournal() { return probeJournal_; }
  reachability::StallDetector& StallDetector() { return stallDetector_; }
  service::network::Adapter& ProxyAdapter() const { return *proxyAdapter_; }
  bool HostNetwork() const { return hostNetwork_; }
  const ProbeRunner& probeRunner() const { return probeRunner_; }
  // Empty off the host network or without a resolver.
  std::string resolveDirectAddress(const base::Context& ctx) const;
  const std::string& QualityInbound() const { return qualityInbound_; }
  // The connection core; null when none was installed.
  ConnectionFeature* Connection() const { return connection_.get(); }
  // The account's commerce; null when none was installed.
  CommerceFeature* Commerce() const { return commerce_.get(); }
  const api::UserService& UserAPI() const { return *userService_; }
  const api::PurchaseService& PurchaseAPI() const { return *purchaseService_; }
  // The account pages; null when none were installed.
  AccountPagesFeature* AccountPages() const { return accountPages_.get(); }
  const api::DeviceService& DeviceAPI() const { return *deviceService_; }
  const api::EngagementService& EngagementAPI() const { return *engagementService_; }
  const api::DedicatedNodeService& DedicatedAPI() const { return *dedicatedService_; }
  const api::DiagnosticsService& DiagnosticsAPI() const { return *diagnosticsService_; }
  const api::ConfigService& ConfigAPI() const { return *configService_; }
  // The reporting and diagnostics; null when none were installed.
  ReportingFeature* Reporting() const { return reporting_.get(); }
  // The shell's shutdown hook: ends the control tasks and waits for them, then closes the
  // reporting and diagnostics in order. Never fails.
  base::Error ServiceShutdown();
  // One page of in-app messages inside authed ("read"): the cursor trimmed and sent only when
  // not empty, the limit only above 0. The error is untranslated.
  base::Result<api::ClientMessagesPageResponse> fetchMessagesPage(const base::Context& ctx, std::string_view cursor,
                                                                  int64_t limit);
  // The seams of a profile load; each does nothing while empty.
  void setRecoveryFreeUser(bool freeUser) const {
    if (seams_.setRecoveryFreeUser) seams_.setRecoveryFreeUser(freeUser);
  }
  void updateMembership(std::string_view member) const {
    if (seams_.updateMembership) seams_.updateMembership(member);
  }

  // The session coordinator's generation; 0 while it does not exist yet.
  uint64_t sessionGeneration() const;

  // Runs one backend call with the account session. For every class but Auth a session is
  // ensured first (its failure is returned as it is). A failed call whose translated kind is an
  // account policy stops the tunnel for that policy; then the coordinator decides: "rebuilt"
  // runs the call once more and returns what it gives, "login_required" joins the error with
  // app::ErrLoginRequired, "rebuild_failed" with app::ErrSessionRebuildBackingOff, anything
  // else returns the call's error. Errors are untranslated.
  base::Error authed(const base::Context& ctx, app::EndpointClass cls, const AuthedCall& call);

  // A support-log line only while the user has diagnostic logs on.
  void writeDiagnosticLog(std::string_view message);
  // A support-log line whatever the setting; a line that would take the log past
  // kSupportLogMaxBytes starts it anew. Failures are swallowed: logging never fails an
  // operation.
  void writeSupportLog(std::string_view message);
  // Logs a failed backend call when it is a network failure (nothing until the seam is filled).
  void logNetworkFailure(const base::Context& ctx, const base::Error& err);

  // Trims the address, checks it (checkExternalURL) and hands it to the browser.
  base::Error openExternalURL(std::string_view url);
  // Shows the path in the file manager.
  base::Error revealPath(std::string_view path);

  void setSessionEndReason(std::string reason);
  // The stored reason, emptying the slot; "user" when it was empty.
  std::string takeSessionEndReason();

  base::Result<DesktopSettingsOutput> loadDesktopSettings() const;

  // Session operations of the front end. Every error is untranslated; the bound table
  // translates it. The Result-free ones fill the session also when they fail.
  base::Result<SessionOutput> RestoreSession(const base::Context& ctx);
  std::pair<SessionOutput, base::Error> EnsureSession(const base::Context& ctx);
  std::pair<SessionOutput, base::Error> ContinueAsGuest(const base::Context& ctx);
  std::pair<SessionOutput, base::Error> RetrySessionRepair(const base::Context& ctx);
  SessionStateOutput GetSessionState() const;
  base::Result<OTPCodeOutput> RequestLoginCode(const base::Context& ctx, std::string_view email);
  base::Result<OTPCodeOutput> ResendLoginCode(const base::Context& ctx, std::string_view email);
  base::Result<SessionOutput> VerifyLoginCode(const base::Context& ctx, std::string_view email,
                                              std::string_view code);
  std::pair<SessionOutput, base::Error> Logout(const base::Context& ctx);
  std::pair<SessionOutput, base::Error> DeleteAccount(const base::Context& ctx);
  base::Error ChangePassword(const base::Context& ctx, std::string_view password);

  // The backend's activity record: without reporting, no install identity and no consent.
  api::ActivityRequest activityRequest(std::string event, std::string trigger, std::string result,
                                       std::string variant) const;
  // A sign-in's outcome for analytics.
  void reportAuthResult(std::string_view event, std::string_view method, const base::Error& err) const;
  // The coordinator's hooks.
  void onSessionCleared(const base::Context& ctx);
  void onSessionEstablished(const base::Context& ctx, const auth::Session& s);
  // The fetches a new session starts, on a task of their own; waits for them at most
  // kSessionFollowUpWait or until ctx ends. An earlier session's fetches are cancelled.
  void startSessionFollowUps(const base::Context& ctx);
  void stopSessionFollowUps();
  // Cancels the follow-ups for good, as the App shuts down, and waits for them to end.
  void closeSessionFollowUps();
  // Stops the tunnel ahead of a session reset and releases the network block: both errors.
  base::Error stopBeforeSessionReset(const base::Context& ctx);
  // True only when the profile fetch fails with a backend reply of status 404.
  bool deletedAccountGone(const base::Context& ctx);

  // App configuration operations of the front end; none fails (a refresh's failure travels in
  // the record's error).
  AppConfigOutput GetAppConfig(const base::Context& ctx);
  AppConfigOutput RefreshAppConfig(const base::Context& ctx);
  ForegroundOutput OnForeground(const base::Context& ctx);
  // A forced update or maintenance refuses connections.
  base::Error connectionBlockedByConfig() const;
  void applyCapabilities(const appconfig::FeatureFlags& flags);
  void applyFlagSideEffects(const appconfig::FeatureFlags& flags);
  void logVersionPolicy(const appconfig::UpdateDecision& d);
  AppConfigOutput appConfigOutput(const base::Error& err, const appconfig::Snapshot& s) const;

  // Information, settings, debug and deep links of the front end.
  AppInfoOutput GetAppInfo() const;
  base::Result<std::string> GetConnectionState(const base::Context& ctx);
  CurrentConnectionOutput GetCurrentConnection() const;
  // The connection's state for an exit record: "transition", "busy", "active" or "idle"
  // (exit_records.cpp). Never waits for a lock.
  std::string exitConnectionContext() const;
  base::Result<std::string> GetProxyCoreVersion(const base::Context& ctx);
  base::Result<DesktopSettingsOutput> GetDesktopSettings(const base::Context& ctx);
  base::Result<DesktopSettingsOutput> SaveDesktopSettings(const base::Context& ctx, DesktopSettingsOutput in);
  DebugInfoOutput GetDebugInfo(const base::Context& ctx);
  base::Result<std::string> ExportDebugLogs(const base::Context& ctx);
  base::Error RevealDebugLogs();
  base::Error ClearDebugLogs();
  base::Result<DeepLinkOutput> HandleDeepLink(std::string_view link);
  std::vector<DeepLinkOutput> TakeDeepLinks();
  // Registers or removes the start at sign-in.
  base::Error syncLaunchAtLogin(bool enabled);
  std::string debugExportPath() const;

  // The server catalogue of the front end. Errors are untranslated.
  ServerCatalogue& Servers() const { return *servers_; }
  base::Result<base::OrderedJson> GetGroupedServers(const base::Context& ctx);
  base::Result<base::OrderedJson> LoadServers(const base::Context& ctx, bool force, bool background);
  // A known trigger name travels with the call into the network events of the backend client.
  base::Result<base::OrderedJson> LoadServersFrom(const base::Context& ctx, bool force, bool background,
                                                  std::string_view trigger);
  base::OrderedJson GetCachedServers() const;
  base::Result<base::OrderedJson> QuickConnectTarget(const base::Context& ctx);
  void SetSelectedNode(std::string_view nodeID);

  // Recent servers. GetRecentServers never fails; the others' errors are untranslated.
  base::OrderedJson GetRecentServers();
  base::Result<base::OrderedJson> ConnectRecentServer(const base::Context& ctx, std::string_view key);
  base::Error ClearRecentServers();
  // After a connect succeeded, with the session generation of the connect's start; nothing
  // when the account changed or signed out meanwhile. A file failure is only logged.
  void recordRecentServer(const base::Context& ctx, uint64_t generation, const api::GroupedServer& server);
  // Makes the session's user the recent-server account; with clearOnChange, a different user
  // clears both lists first.
  void switchRecentAccount(bool clearOnChange, const auth::Session& s);
  void forgetRecentAccount();
  std::filesystem::path recentListPath(std::string_view userID) const;

  // Routing templates and geo files of the front end. GetGeoAssetStatus never fails; the
  // others' errors are untranslated.
  base::Result<base::OrderedJson> GetRoutingTemplates(const base::Context& ctx);
  base::OrderedJson GetGeoAssetStatus(const base::Context& ctx);
  base::Result<base::OrderedJson> UpdateGeoAssets(const base::Context& ctx);
  std::vector<std::string> geoAssetBaseURLs() const;
  std::map<std::string, std::string> geoAssetExplicitURLs() const;

  // Analytics' "setting_change" event; nothing while analytics is not set up.
  void trackSettingChange(const std::string& key, const std::string& value) const;

  // The keep-connected record sent to the service.
  ipc::SetKeepConnectedParams keepConnectedParams(bool enabled) const;

  // The direct update of the front end (update_ops.cpp). Start answers "direct update
  // unavailable" when the configuration offers no direct download; the updater's own failures
  // show only in the status. Install answers its error translated; the others never fail.
  selfupdate::Updater& DirectUpdater() const { return *directUpdate_; }
  std::pair<selfupdate::Status, base::Error> StartDirectUpdate(const base::Context& ctx);
  selfupdate::Status GetDirectUpdateStatus() const;
  selfupdate::Status CancelDirectUpdate();
  std::pair<selfupdate::Status, base::Error> InstallDirectUpdate(const base::Context& ctx);
  // A support-log line and a "direct_update" diagnostic record of the action.
  void recordDirectUpdate(std::string_view action, const base::Error& err, const selfupdate::Status& st);
  // Recovery's front-end calls (recovery_ops.cpp); "not_implemented" without recovery.
  base::Error RetryLadderNow(const base::Context& ctx);
  base::Result<base::OrderedJson> GetRecoveryStatus(const base::Context& ctx);
  base::Error MarkStabilityHintTapped(const base::Context& ctx);
  base::Result<base::OrderedJson> SwitchBlockedLine(const base::Context& ctx);
  bool hasRecoveryStatus() const { return static_cast<bool>(seams_.recoveryStatus); }
  // Cancels desktop recovery (nothing without recovery).
  void cancelRecovery() const {
    if (seams_.cancelRecovery) seams_.cancelRecovery();
  }

 private:
  friend std::shared_ptr<App> newApp(AppDeps deps);
  void recordPolicyStop(const std::string& kind, int status);
  void policyStopTunnel(const base::Context& ctx, const std::string& reason);
  void startWatchers();
  std::vector<RecentServer> readRecentLocked(const std::string& account) const;
  base::Error writeRecentLocked(const std::string& account, const std::vector<RecentServer>& entries);
  base::Error clearRecentLocked(const std::string& account);

  const AppSeams seams_;
  const base::Clock* clock_;
  const std::string channel_;
  const std::string dataDir_;
  const api::ClientIdentity identity_;
  const std::string sessionPath_, routingPath_, settingsPath_, disconnectQueuePath_, activeConnectionPath_,
      appConfigPath_, baseURLPath_, trafficPromptPath_;

  // Read by the backend client's generation provider from its request tasks; null until the
  // coordinator exists, and again once it is going.
  std::atomic<app::SessionCoordinator*> sessionPtr_{nullptr};

  std::unique_ptr<ipc::Client> ipcClient_;
  std::shared_ptr<platform::Opener> opener_;
  std::shared_ptr<service::network::Adapter> proxyAdapter_;
  reachability::FailureMemory failureMemory_;
  reachability::ProbeJournal probeJournal_;
  reachability::StallDetector stallDetector_;
  bool hostNetwork_ = true;
  ProbeRunner probeRunner_;
  std::function<std::string(const base::Context&)> resolveDirectAddress_;
  std::string qualityInbound_;

  base::Context controlContext_;
  base::CancelFunc controlCancel_;

  std::shared_ptr<auth::ProtectedTokenStore> tokenStore_;
  std::shared_ptr<auth::SessionStore> sessionStore_;
  std::shared_ptr<auth::DeviceIDStore> deviceIDs_;
  std::shared_ptr<networkstatus::Source> networkSource_;
  std::unique_ptr<logging::DiagnosticStore> diagnosticsStore_;
  std::shared_ptr<api::Client> apiClient_;

  std::optional<api::ConfigService> configService_;
  std::optional<api::DiagnosticsService> diagnosticsService_;
  std::optional<api::ServerService> serverService_;
  std::optional<api::ConnectionService> connectionService_;
  std::optional<api::TrafficService> trafficService_;
  std::optional<api::EngagementService> engagementService_;
  std::optional<api::PurchaseService> purchaseService_;
  std::optional<api::UserService> userService_;
  std::optional<api::DedicatedNodeService> dedicatedService_;
  std::optional<api::DeviceService> deviceService_;

  std::shared_ptr<app::FilePreferencesStore> preferencesStore_;
  std::optional<app::RoutingManager> routingManager_;
  std::optional<app::ConnectionPreparer> connectionPreparer_;
  std::shared_ptr<app::LoginManager> loginManager_;
  std::unique_ptr<app::TrafficStateMerger> traffic_;
  std::shared_ptr<appconfig::Manager> appConfig_;
  std::unique_ptr<app::SessionCoordinator> session_;
  std::unique_ptr<ServerCatalogue> servers_;
  std::unique_ptr<ConnectionFeature> connection_;
  std::unique_ptr<selfupdate::Updater> directUpdate_;
  std::unique_ptr<CommerceFeature> commerce_;
  std::unique_ptr<AccountPagesFeature> accountPages_;
  std::unique_ptr<ReportingFeature> reporting_;

  std::shared_ptr<platform::LoginItem> loginItem_;
  std::string executablePath_;
  std::string geoAssetDir_;

  std::mutex recentMu_;         // also serialises the list files
  std::string recentAccount_;   // guarded by recentMu_; the user whose list is served
  std::set<std::string> recentBlocked_;  // guarded by recentMu_; accounts whose clearing failed

  mutable std::mutex deepLinkMu_;
  std::vector<DeepLinkOutput> deepLinks_;  // guarded by deepLinkMu_; oldest first, at most 10
  mutable std::mutex connectionStateMu_;
  std::string lastConnectionState_;  // guarded by connectionStateMu_

  mutable std::mutex configRefreshMu_;
  base::Time lastConfigRefresh_;  // guarded by configRefreshMu_; zero until the first attempt

  std::mutex sessionEndMu_;
  std::string sessionEndReason_;  // guarded by sessionEndMu_

  std::mutex followUpMu_;
  base::CancelFunc followUpCancel_;  // guarded by followUpMu_; the running follow-ups' cancel
  bool followUpsClosed_ = false;     // guarded by followUpMu_; no follow-ups start once set
  base::TaskGroup followUps_;        // closed before the collaborators go
};

// The desktop program's App over the pipe transport: the data folder from appDataDir, the
// system's network status and opener, the build's channel and base URLs. Cannot fail.
std::shared_ptr<App> NewApp(std::shared_ptr<ipc::Transport> transport);
// What NewApp builds from, for a caller that adds features first.
AppDeps DesktopAppDeps(std::shared_ptr<ipc::Transport> transport);
std::shared_ptr<App> newApp(AppDeps deps);

// The backend capability list for the flags, on the channel, for the product.
std::vector<std::string> capabilitiesFor(const appconfig::FeatureFlags& flags, std::string_view channel,
                                         std::string_view product);

}  // namespace ormel::desktop
