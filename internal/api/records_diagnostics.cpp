/*
 * Binds the diagnostics and feedback records to their JSON keys, with one describe per record used
 * for reading and writing alike. The chained calls also set the order in which the keys are
 * written.
 */
#include "internal/api/records_diagnostics.h"

namespace ormel::api {

using record_detail::RecordOf;

template <class F, RecordOf<DiagnosticsUploadResponse> R>
void describe(F& f, R& r) {
  f.field("code", r.Code).field("expires_at", r.ExpiresAt);
}
ORMEL_API_RECORD_JSON(DiagnosticsUploadResponse)

template <class F, RecordOf<DiagnosticsRequest> R>
void describe(F& f, R& r) {
  // Only verbose_until may be missing from the output; its member is optional, while the expiry is
  // a plain time.
  f.field("id", r.ID).field("status", r.Status).omit("verbose_until", r.VerboseUntil).field("expires_at", r.ExpiresAt);
}
ORMEL_API_RECORD_JSON(DiagnosticsRequest)

template <class F, RecordOf<FeedbackRequest> R>
void describe(F& f, R& r) {
  f.field("type", r.Type)
      .field("subject", r.Subject)
      .field("message", r.Message)
      .omit("platform", r.Platform)
      .omit("app_version", r.AppVersion)
      .omit("device_info", r.DeviceInfo);
}
ORMEL_API_RECORD_JSON(FeedbackRequest)

template <class F, RecordOf<FeedbackResponse> R>
void describe(F& f, R& r) {
  f.field("message", r.Message).field("feedback_id", r.FeedbackID);
}
ORMEL_API_RECORD_JSON(FeedbackResponse)

}  // namespace ormel::api
