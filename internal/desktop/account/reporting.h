#pragma once
// Reporting in the App: the analytics manager and the crash reporter set up at start-up and fed
// the backend's reporting policy, the four reporting operations, the backend client's two
// observers, the sign-in and connect-funnel events; and the diagnostics of one sign-in session:
// the status, uploads of the desktop's and the service's diagnostics logs, the answers to the
// backend's diagnostics requests, feedback, the hooks that feed the diagnostics log, and the
// ordered close of all of it at shutdown.
//
// Locks: mu_ guards the manager and the reporter, set once; diagnosticsMu_ guards the
// diagnostics state and comes before the diagnostics log's own lock. Neither is held across a
// backend call, the archive build, a settings or connection-state read, or a call into the
// manager that may ask for the connection state.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/contract.h"
#include "internal/api/records_diagnostics.h"
#include "internal/appconfig/snapshot.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/desktop/app.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/reporting_feature.h"
#include "internal/platform/registry.h"
#include "internal/reporting/crash_reporter.h"
#include "internal/reporting/manager.h"

namespace ormel::desktop::account {

// "reporting unavailable": the analytics manager could not be created.
extern const base::Error ErrReportingUnavailable;

inline constexpr std::string_view kReportingDirName = "reporting";
inline constexpr base::Duration kDiagnosticsFetchInterval = std::chrono::seconds(60);
inline constexpr base::Duration kDiagnosticsFetchLimit = std::chrono::seconds(8);
inline constexpr base::Duration kDiagnosticsOperationLimit = std::chrono::seconds(45);
inline constexpr size_t kMaxFeedbackIDs = 64;
inline constexpr std::string_view kBIOSKey = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";

// The version query's answer.
struct OSVersion {
  int major = 0, minor = 0, build = 0;
};

struct ReportingOptions {
  // Adjusts the manager's options before it is made (tests: its HTTP client, region, flush).
  std::function<void(reporting::Options&)> managerOptions{};
  reporting::CrashReporterOptions crash{};
  // The tunnel service's diagnostics log; service::diaglog::DiagnosticLogPath() when empty.
  std::string serviceDiagnosticsLog{};
  // The tunnel service's crash-run folder; the build channel's when empty.
  std::string serviceCrashFolder{};
  // Holds the BIOS key; the stand-in over sysfs's DMI names when null.
  std::shared_ptr<platform::Registry> bios{};
  // The version query; uname's release when empty.
  std::function<OSVersion()> osVersion{};
};

// The backend's activity record: the install identity only when m exists and the user consents,
// otherwise "analytics_consent" false.
api::ActivityRequest activityRecord(std::string event, std::string trigger, std::string result, std::string variant,
                                    const reporting::Manager* m);
// "<1s", "1-3s", "3-5s", "5-10s", "10-20s" or ">20s".
std::string elapsedBucket(base::Duration d);
// The "err" word of a failed connect; a probe failure moves the record's stage to "probe".
std::string connectFailureCode(const base::Context& ctx, connection::ReportingConnect& rc, const base::Error& err);
// The location's country code in upper case, else the server's own.
std::string reportingCountry(const api::GroupedServer& server);
// Category and event of a support-log line.
std::pair<std::string, std::string> classifySupportLine(std::string_view line);
// "Windows <major>.<minor>.<build>".
std::string formatOSVersion(const OSVersion& v);
// The BIOS maker and product joined, cut to 128 characters; "amd64" when empty or unreadable.
std::string deviceModelFrom(platform::Registry* registry);
// The local offset from UTC at t: "+08:00", "-05:30".
std::string utcOffsetText(base::Time t);

class Reporting final : public ReportingFeature {
 public:
  // announce gets this reporting once it is built and null when it goes (the seams' way to it).
  explicit Reporting(App& app, ReportingOptions opts = {}, std::function<void(Reporting*)> announce = {});
  ~Reporting() override;
  Reporting(const Reporting&) = delete;
  Reporting& operator=(const Reporting&) = delete;

  // ReportingFeature.
  base::Error InitializeReporting() override;
  void UIRecover() override;
  void Shutdown() override;
  base::Result<base::OrderedJson> GetReportingPreferences() override;
  base::Error SetReportingPreferences(bool usageAnalytics, bool crashReports) override;
  base::Error AcknowledgeReportingConsent() override;
  void TrackFeatureUse(std::string_view key) override;
  void Track(std::string_view event, const base::Json& props) override { track(event, props); }
  base::OrderedJson GetDiagnosticsStatus(const base::Context& ctx) override;
  base::Result<base::OrderedJson> UploadDiagnostics(const base::Context& ctx, std::string_view trigger,
                                                    std::string_view feedbackID, std::string_view requestID) override;
  base::Result<base::OrderedJson> RespondDiagnosticsRequest(const base::Context& ctx, std::string_view requestID,
                                                            bool accept) override;
  base::Result<base::OrderedJson> SubmitFeedback(const base::Context& ctx, const base::Json& input) override;

  std::shared_ptr<reporting::Manager> manager() const;
  std::shared_ptr<reporting::CrashReporter> crashReporter() const;

  // Reporting for the rest of the program.
  void applyReportingConfig(const appconfig::Snapshot& snap);
  void reportingActivated();
  int reportingAPIIndex() const;
  std::string reportingConnectionState() const;
  void observeReportingDomainSwitch(int from, int to, const std::string& reason);
  void observeReportingRequest(const base::Context& ctx, const api::RequestObservation& o);
  api::ActivityRequest activityRequest(std::string event, std::string trigger, std::string result,
                                       std::string variant) const;
  void reportingAuthResult(std::string_view event, std::string_view method, const base::Error& err);
  void track(std::string_view event, const base::Json& props);
  // The connect funnel.
  void connectBegun(const connection::ReportingConnect& rc);
  void connectFailed(const base::Context& ctx, connection::ReportingConnect& rc, const base::Error& err);
  void connectSucceeded(const connection::ReportingConnect* rc, const api::GroupedServer& server);
  // The session hooks: the analytics identity and the diagnostics session of the account that
  // was are forgotten.
  void sessionChanged();

  // Diagnostics for the rest of the program.
  void applyDiagnosticsConfig(const appconfig::Snapshot& snap, std::optional<uint64_t> expected = std::nullopt);
  void clearDiagnosticsSession();
  void observeDiagnosticRequest(const api::RequestObservation& o);
  void recordSupportClassification(std::string_view line);
  void recordDiagnostic(logging::Record r);
  // The status as held, without a refresh.
  base::OrderedJson diagnosticsStatus() const;
  std::string diagnosticsOSVersion() const;
  std::string diagnosticsDeviceModel() const;

 private:
  struct Operation {
    base::Context ctx;
    uint64_t generation = 0;
  };
  base::Result<Operation> beginDiagnosticsOperation(const base::Context& ctx, bool requireEnabled);
  void releaseDiagnosticsOperation();
  base::Result<api::DiagnosticsUploadResponse> uploadDiagnostics(const base::Context& ctx, uint64_t gen,
                                                                 std::string_view trigger, std::string_view feedbackID,
                                                                 std::string_view requestID);
  base::Result<std::string> buildArchive(const base::Context& ctx);
  void handleDiagnosticsError(const base::Error& err, uint64_t gen);
  void handleDiagnosticsAuthError(const base::Context& ctx, const base::Error& err, uint64_t gen);
  base::OrderedJson diagnosticsStatusLocked() const;
  void resetDiagnosticsLocked(bool keepFetchAt);
  void closeRequestLocked(std::string_view requestID, uint64_t gen);
  bool diagnosticsOnLocked() const { return diagnosticsEnabled_ && !diagnosticsDisabled_; }
  void setVerboseLocked(base::Time until);
  base::Time now() const { return app_.Clock().Now(); }

  App& app_;
  const ReportingOptions opts_;
  const std::function<void(Reporting*)> announce_;

  mutable std::mutex mu_;
  std::shared_ptr<reporting::Manager> manager_;         // guarded by mu_; set once
  std::shared_ptr<reporting::CrashReporter> crash_;     // guarded by mu_; set once
  std::once_flag reportingOpen_;

  mutable std::mutex diagnosticsMu_;
  bool diagnosticsBusy_ = false;
  bool diagnosticsEnabled_ = false;
  bool diagnosticsDisabled_ = false;
  std::optional<api::DiagnosticsRequest> diagnosticsRequest_;
  uint64_t diagnosticsGeneration_ = 0;
  std::optional<std::map<std::string, uint64_t>> diagnosticsFeedback_;
  base::Time diagnosticsFetchAt_{};
  base::Time diagnosticsVerboseUntil_{};
  base::CancelFunc diagnosticsCancel_{};
};

// Adds the reporting and diagnostics to the App: its feature, the backend observers, the
// configuration, session and support-log seams, and the connection core's funnel and
// network-change event.
void InstallReporting(AppDeps& deps, ReportingOptions opts = {});

}  // namespace ormel::desktop::account
