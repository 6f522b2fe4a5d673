#pragma once
// The pieces of a live routing update that hold no state: the splice of a new routing section
// into the running document, the reason word of an update's error, and the snapshot that
// describes what the engine runs.

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/ipc/records.h"
#include "internal/service/engine/engine.h"

namespace ormel::service {

// Reason words of a refused or failed routing update.
namespace routing_reason {
inline constexpr std::string_view kNotConnected = "not_connected";
inline constexpr std::string_view kStaleSession = "stale_session";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kInvalidDeadline = "invalid_deadline";
inline constexpr std::string_view kStaleRequest = "stale_request";
inline constexpr std::string_view kCandidateInvalid = "candidate_invalid";
inline constexpr std::string_view kCandidateScopeMismatch = "candidate_scope_mismatch";
inline constexpr std::string_view kCommitFailed = "commit_failed";
inline constexpr std::string_view kUnavailable = "non_destructive_update_unavailable";
inline constexpr std::string_view kExecutionStateUnknown = "execution_state_unknown";
inline constexpr std::string_view kUpdateFailed = "update_failed";
}  // namespace routing_reason

inline const base::Error ErrCandidateRoutingRequired = base::errors::New("candidate routing is required");

// The running document with its "routing" member replaced by the candidate's, written compact
// with every object's members in name order. Errors: the parser's (running or candidate), or
// ErrCandidateRoutingRequired when the candidate's routing is no object with a "rules" value.
base::Result<std::string> spliceRouting(std::string_view running, std::string_view candidate);

// The reason word of an update's error, first match along its chain: a deadline or
// cancellation is "timeout", then the engine's fixed errors, else "update_failed".
std::string routingUpdateReason(const base::Error& err);

// The selection, the attempt and the execution, with the geo fields of the files beside the
// service.
ipc::RoutingSnapshot routingSnapshot(const std::string& attempt_id, const engine::RoutingExecution& exec,
                                     const ipc::RoutingSelection& selection);

}  // namespace ormel::service
