/*
 * Classifies an error by its translated kind and, where that is too coarse, by the HTTP status of
 * the backend reply inside it; the stop check and the reconnection check share one list of kinds.
 */
#include "internal/desktop/policy.h"

#include "internal/api/api_error.h"
#include "internal/desktop/app_error.h"

namespace ormel::desktop {

bool isPolicyKind(std::string_view kind) {
  for (std::string_view k : {"maintenance", "access_denied", "forced_update", "traffic_exceeded", "upgrade_required",
                             "device_limit_exceeded"}) {
    if (kind == k) return true;
  }
  return false;
}

bool policyStopRequired(const base::Error& err) { return err && isPolicyKind(translate(err).Kind); }

bool prohibitedRecoveryError(const base::Error& err) {
  if (!err) return false;
  if (policyStopRequired(err)) return true;
  const auto* a = base::errors::As<api::APIError>(err);
  return a != nullptr && (a->StatusCode == 401 || a->StatusCode == 403);
}

std::string policyDisconnectReason(const base::Error& err) {
  const auto* a = base::errors::As<api::APIError>(err);
  // Tested before the kind, so a 401 reports an expired session whatever kind it translates to.
  if (a != nullptr && a->StatusCode == 401) return "session_expired";
  if (translate(err).Kind == "traffic_exceeded") return "quota_exceeded";
  return "other";
}

}  // namespace ormel::desktop
