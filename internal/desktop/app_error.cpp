/*
 * Turns internal errors into one flat AppError record and moves that record to and from JSON. An
 * error enters through wrapError, which calls translate; translate searches the chain for known
 * errors in a fixed order, handing HTTP replies to fromAPIError and network verdicts to
 * networkAppError. The order of those tests, and of the branches in fromAPIError, decides the
 * result, because one error can satisfy several of them. The record then becomes an error node
 * whose text is its JSON, and ParseAppError reads such text back.
 */
#include "internal/desktop/app_error.h"

#include <exception>

#include "internal/api/netdiag.h"
#include "internal/app/connection_gate.h"
#include "internal/app/session_coordinator.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/desktop/text_utils.h"
#include "internal/ipc/client.h"
#include "internal/networkstatus/state.h"
#include "internal/platform/http_client.h"

namespace ormel::desktop {

namespace errors = base::errors;
using base::Error;

// The order of these calls is the key order of the text. A new field has to be added here, in
// DecodeJson under the same key, and in operator==; otherwise it is lost on the way through JSON
// or ignored when records are compared.
void to_json(base::OrderedJson& j, const AppError& e) {
  j = base::ObjectWriter()
          .Set("kind", e.Kind)
          .SetOmitEmpty("networkCode", e.NetworkCode)
          .SetOmitEmpty("helpId", e.HelpID)
          .SetOmitEmpty("authRequired", e.AuthRequired)
          .SetOmitEmpty("status", e.Status)
          .SetOmitEmpty("code", e.Code)
          .SetOmitEmpty("error", e.ErrorText)
          .SetOmitEmpty("message", e.MessageText)
          .SetOmitEmpty("retryAfter", e.RetryAfter)
          .SetOmitEmpty("deviceLimit", e.DeviceLimit)
          .SetOmitEmpty("activeCount", e.ActiveCount)
          .SetOmitEmpty("reason", e.Reason)
          .SetOmitEmpty("upgradePrompt", e.UpgradePrompt)
          .SetOmitEmpty("nodeId", e.NodeID)
          .SetOmitEmpty("triedNodes", e.TriedNodes)
          .SetOmitEmpty("retryable", e.Retryable)
          .SetOmitEmpty("detail", e.Detail)
          .SetOmitEmpty("otherVpn", e.OtherVPN)
          .Take();
}

Error DecodeJson(const base::Json& v, AppError& e, std::string_view path) {
  return base::DecodeFresh(v, e, path, [](base::ObjectReader& r, AppError& f) {
    r.Get("kind", f.Kind)
        .Get("networkCode", f.NetworkCode)
        .Get("helpId", f.HelpID)
        .Get("authRequired", f.AuthRequired)
        .Get("status", f.Status)
        .Get("code", f.Code)
        .Get("error", f.ErrorText)
        .Get("message", f.MessageText)
        .Get("retryAfter", f.RetryAfter)
        .Get("deviceLimit", f.DeviceLimit)
        .Get("activeCount", f.ActiveCount)
        .Get("reason", f.Reason)
        .Get("upgradePrompt", f.UpgradePrompt)
        .Get("nodeId", f.NodeID)
        .Get("triedNodes", f.TriedNodes)
        .Get("retryable", f.Retryable)
        .Get("detail", f.Detail)
        .Get("otherVpn", f.OtherVPN);
  });
}

base::Result<AppError> ParseAppError(std::string_view text) {
  auto j = base::Parse(text);
  if (!j) return base::Fail(j.error());
  // Arrays, numbers and strings are valid JSON too, so the shape is checked before any field is
  // read. The check on an empty Kind further down catches {"kind":""}, which has the key but names
  // no kind.
  if (!j->is_object() || !j->contains("kind")) return base::Fail(errors::New("not an AppError record"));
  AppError e;
  if (Error err = DecodeJson(*j, e, {})) return base::Fail(err);
  if (e.Kind.empty()) return base::Fail(errors::New("not an AppError record"));
  return e;
}

std::string AppError::Error() const {
  try {
    base::OrderedJson j = *this;
    return base::Dump(j);
  } catch (const std::exception&) {
    return Kind + ": " + MessageText;
  }
}

bool AppError::Is(const base::Error& target) const {
  // Only the target's own top node is looked at. An empty target, or one with another error type
  // on top, gives a null pointer and so no match.
  const auto* t = dynamic_cast<const AppError*>(target.Node());
  return t != nullptr && t->Kind == Kind;
}

bool AppError::operator==(const AppError& o) const {
  // Compares all 18 fields, unlike Is, which looks at the kind alone: two "validation" records
  // with different messages match under Is but are not equal.
  return Kind == o.Kind && NetworkCode == o.NetworkCode && HelpID == o.HelpID && AuthRequired == o.AuthRequired &&
         Status == o.Status && Code == o.Code && ErrorText == o.ErrorText && MessageText == o.MessageText &&
         RetryAfter == o.RetryAfter && DeviceLimit == o.DeviceLimit && ActiveCount == o.ActiveCount &&
         Reason == o.Reason && UpgradePrompt == o.UpgradePrompt && NodeID == o.NodeID && TriedNodes == o.TriedNodes &&
         Retryable == o.Retryable && Detail == o.Detail && OtherVPN == o.OtherVPN;
}

// The error holds a copy, so later changes to this record do not reach it.
base::Error AppError::Err() const { return errors::Make<AppError>(*this); }

base::Error NewAppError(std::string kind, std::string message) {
  AppError e;
  e.Kind = std::move(kind);
  e.MessageText = std::move(message);
  return e.Err();
}

namespace {

AppError record(std::string kind, std::string message, bool retryable = false) {
  AppError e;
  e.Kind = std::move(kind);
  e.MessageText = std::move(message);
  e.Retryable = retryable;
  return e;
}

// True only for a certificate that is expired or not yet valid, the two problems a wrong system
// clock can cause. Other certificate problems, such as an unknown authority, return false and end
// in translate's fallback.
bool certificateTimeFailure(const Error& err) {
  const platform::TransportError* t = platform::AsTransportError(err);
  if (!t || t->Kind() != platform::TransportErrorKind::kCertificate) return false;
  return t->Certificate() == platform::CertificateProblem::kExpired ||
         t->Certificate() == platform::CertificateProblem::kNotYetValid;
}

}  // namespace

AppError serviceUnavailableAppError() {
  AppError e = record("service_unavailable", "background service is not running", true);
  e.Code = "LOCAL_SERVICE_UNAVAILABLE";
  e.HelpID = 59;
  return e;
}

AppError networkAppError(std::string_view code) {
  struct Row {
    std::string_view code, kind;
    int help;
    std::string_view message;
  };
  // A help number of 0 means none: to_json leaves the key out, as for S2 and T1.
  static constexpr Row kRows[] = {
      {"N1", "network", 43, "网络未连接"},        {"N2", "network", 43, "当前网络无法上网"},
      {"N3", "network", 43, "暂时连不上服务"},    {"N4", "network", 43, "网络较慢"},
      {"V1", "probe_failed", 47, "节点暂时无法连接"}, {"V2", "network", 44, "网络已断开"},
      {"S1", "maintenance", 110, "服务维护中"},   {"S2", "server_error", 0, "服务暂时繁忙"},
      {"T1", "network", 0, "请检查系统时间"},
  };
  AppError e;
  e.Retryable = true;
  for (const Row& r : kRows) {
    // The match is exact and case-sensitive, so "n1" does not find N1 and runs on to the fallback
    // below the loop.
    if (r.code != code) continue;
    e.Kind = r.kind;
    e.NetworkCode = r.code;
    e.HelpID = r.help;
    e.MessageText = r.message;
    e.AuthRequired = code == "N2";
    return e;
  }
  e.Kind = "internal";
  e.NetworkCode = "A1";
  e.HelpID = 59;
  e.MessageText = "出了点问题";
  return e;
}

bool looksLikeOTPError(const api::APIError& e) {
  // Only the error and message texts are searched, not the reply's code field. The space keeps a
  // needle from matching across the join. Lower-casing touches ASCII only, so the Chinese needle
  // is compared as it stands.
  std::string text = base::ToLowerASCII(e.ErrorText) + " " + base::ToLowerASCII(e.MessageText);
  for (std::string_view needle : {"code", "验证码", "otp", "expired"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

AppError fromAPIError(const api::APIError& a) {
  AppError e;
  e.Status = a.StatusCode;
  e.Code = a.Code;
  e.ErrorText = a.ErrorText;
  // The code is the last resort: a reply holding just TRAFFIC_EXCEEDED shows that as its message.
  // With all three empty the message stays empty and is left out of the JSON.
  e.MessageText = firstNonEmpty({a.MessageText, a.ErrorText, a.Code});
  e.RetryAfter = a.RetryAfter;
  e.DeviceLimit = a.DeviceLimit;
  e.ActiveCount = a.ActiveCount;
  e.Reason = firstNonEmpty({a.OfflineReason, a.Reason});

  // The first matching branch wins, so specific texts and codes come before the plain status
  // tests. "invalid or expired token" must be tested ahead of looksLikeOTPError, whose needle
  // "expired" would otherwise make it otp_invalid.
  const int s = a.StatusCode;
  const bool nodeOffline = s == 503 && a.codeIs("EXTERNAL_NODE_OFFLINE");
  if (s == 401 && a.errorIs("invalid or expired token")) {
    e.Kind = "session_invalid";
  } else if (s == 401) {
    e.Kind = looksLikeOTPError(a) ? "otp_invalid" : "forbidden";
  } else if (a.IsTrafficExceeded()) {
    e.Kind = "traffic_exceeded";
  } else if (s == 403 && a.codeIs("FAIR_USE_THROTTLED")) {
    e.Kind = "access_denied";
    // Replaces whatever reason was copied from the reply.
    e.Reason = "fair_use";
  } else if (s == 403 && a.errorIs("upgrade required")) {
    e.Kind = "upgrade_required";
  } else if (a.errorIs("device_limit_exceeded")) {
    e.Kind = "device_limit_exceeded";
  } else if (nodeOffline) {
    e.Kind = "node_offline";
  } else if (s == 409 && a.codeIs("CONNECTION_OWNERSHIP_MISMATCH")) {
    e.Kind = "connection_ownership";
  } else if (base::ToUpperASCII(a.Code).starts_with("STRIPE_")) {
    // This branch checks no status and ignores case, so stripe_card_declined with status 500 lands
    // here and is also spared by the 5xx rule below.
    e.Kind = "stripe";
  } else if (s == 429) {
    e.Kind = "rate_limited";
    e.Retryable = true;
  } else if (s == 400 || s == 422) {
    e.Kind = "validation";
  } else if (s == 403) {
    e.Kind = "forbidden";
  } else if (s == 404) {
    e.Kind = "not_found";
  } else if (s == 409) {
    e.Kind = "conflict";
  } else if (s == 501) {
    e.Kind = "not_implemented";
  } else if (s < 500) {
    // Takes the statuses below 500 not handled above, such as a 402 without a traffic code. An
    // unmatched 5xx keeps an empty kind until the next block replaces the record.
    e.Kind = "internal";
  }
  // A 5xx reply becomes the generic S2 record with only its status kept, even if a branch above
  // had set a kind. Offline nodes, Stripe codes and 501 are exempt and keep the fields of the
  // reply.
  if (s >= 500 && !nodeOffline && e.Kind != "stripe" && e.Kind != "not_implemented") {
    AppError busy = networkAppError("S2");
    busy.Status = s;
    return busy;
  }
  return e;
}

bool hasNetworkFailure(const Error& err) { return errors::As<networkstatus::Failure>(err) != nullptr; }

AppError translate(const Error& err) {
  if (!err) return {};
  // An AppError anywhere in the chain is already a translation and is taken unchanged, ahead of
  // every other rule; text wrapped around it is dropped.
  if (const auto* a = errors::As<AppError>(err)) return *a;
  if (errors::Is(err, base::Canceled)) return record("cancelled", "cancelled");
  if (errors::Is(err, ipc::ErrServiceUnavailable)) return serviceUnavailableAppError();
  if (errors::Is(err, api::ErrStaleSession)) return record("stale_response", "response belongs to a previous session");
  if (errors::Is(err, api::ErrNoLocalToken)) return record("no_token", "no local session", true);
  // Tested before the API error, so a 401 joined with ErrLoginRequired gives login_required and
  // not session_invalid.
  if (errors::Is(err, app::ErrLoginRequired)) return record("login_required", "login required");
  if (certificateTimeFailure(err)) return networkAppError("T1");
  if (const auto* f = errors::As<networkstatus::Failure>(err)) return networkAppError(f->code);
  if (errors::As<api::SuppressedNetworkError>(err)) return record("network", "网络暂时不稳定", true);
  if (errors::Is(err, app::ErrSessionRebuildBackingOff) || errors::Is(err, app::ErrSessionRebuildNeedsManualRetry)) {
    // Uses the text of the whole chain, so prefixes added by callers show up in the message.
    return record("session_repair_failed", err.Message(), true);
  }
  if (errors::Is(err, app::ErrTrafficAllowanceExhausted)) return record("traffic_exceeded", err.Message());
  if (const auto* a = errors::As<api::APIError>(err)) return fromAPIError(*a);
  if (api::IsNetworkError(err) && platform::IsTimeout(err)) return networkAppError("N4");
  // The empty code is in no table row, so this yields the "internal" record. The text of the
  // unknown error is not carried into it.
  return networkAppError("");
}

Error wrapError(const Error& err) {
  if (!err) return {};
  // Only the top node is tested here, which makes a second wrap return the same error. An AppError
  // deeper in the chain goes through translate and comes out as a new node.
  if (dynamic_cast<const AppError*>(err.Node())) return err;
  return translate(err).Err();
}

}  // namespace ormel::desktop
