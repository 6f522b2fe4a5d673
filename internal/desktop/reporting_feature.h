#pragma once
// What the account's reporting adds to the App: usage analytics and crash reports under the
// user's choice, and the diagnostics uploads, requests and feedback. The App's library cannot
// depend on the account package, so the App holds it behind this interface; account::Install
// builds it.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::desktop {

class ReportingFeature {
 public:
  virtual ~ReportingFeature() = default;

  // Creates the analytics manager and the crash reporter, once, at the program's start; its
  // error leaves the program without either.
  virtual base::Error InitializeReporting() = 0;
  // The crash reporter's catch-all for the main flow; does nothing without one.
  virtual void UIRecover() = 0;
  // Steps of the shutdown after the App's control tasks ended, in order: the crash flush, the
  // manager's and the reporter's close, the diagnostics state, recovery, the diagnostics log.
  virtual void Shutdown() = 0;

  // The four reporting operations answer plain errors ("reporting unavailable"), not AppErrors.
  virtual base::Result<base::OrderedJson> GetReportingPreferences() = 0;
  virtual base::Error SetReportingPreferences(bool usageAnalytics, bool crashReports) = 0;
  virtual base::Error AcknowledgeReportingConsent() = 0;
  virtual void TrackFeatureUse(std::string_view key) = 0;
  // An analytics event of the rest of the program; dropped without a manager or consent.
  virtual void Track(std::string_view event, const base::Json& props) = 0;

  // The diagnostics operations; their errors are AppErrors.
  virtual base::OrderedJson GetDiagnosticsStatus(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> UploadDiagnostics(const base::Context& ctx, std::string_view trigger,
                                                            std::string_view feedbackID,
                                                            std::string_view requestID) = 0;
  virtual base::Result<base::OrderedJson> RespondDiagnosticsRequest(const base::Context& ctx,
                                                                    std::string_view requestID, bool accept) = 0;
  virtual base::Result<base::OrderedJson> SubmitFeedback(const base::Context& ctx, const base::Json& input) = 0;
};

}  // namespace ormel::desktop
