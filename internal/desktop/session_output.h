/*
 * Flattens the account session, the coordinator's state and the reply to a login-code request into
 * plain records, and writes them as JSON for the front end. A conversion function fills each
 * record and its to_json picks the keys. SessionStateOutput holds a SessionOutput, so a session
 * looks the same alone or inside the state.
 */
#pragma once
// The account session as the front end sees it.

#include <cstdint>
#include <string>

#include "internal/api/records_account.h"
#include "internal/app/session_coordinator.h"
#include "internal/auth/session.h"
#include "internal/base/json.h"

namespace ormel::desktop {

// The order of the fields matters: sessionOutput fills them by position.
struct SessionOutput {
  bool IsLoggedIn = false;
  bool IsGuest = false;
  std::string UserID;
  std::string UserEmail;
  std::string DeviceID;
  std::string ServerDeviceID;
  std::string MergeStatus;
  bool HasEmail = false;

  bool operator==(const SessionOutput&) const = default;
};
SessionOutput sessionOutput(const auth::Session& s);
void to_json(base::OrderedJson& j, const SessionOutput& s);

struct SessionStateOutput {
  std::string Phase;
  SessionOutput Session;
  uint64_t Generation = 0;
  int Failures = 0;
  std::string NextRetryAt;  // RFC 3339, whole seconds; empty: none
  std::string LastError;
  std::string LoginReason;
  std::string LastEmail;
};
SessionStateOutput sessionStateOutput(const app::SessionState& s);
void to_json(base::OrderedJson& j, const SessionStateOutput& s);

// Also filled by position, in otpCodeOutput.
struct OTPCodeOutput {
  std::string Message;
  int64_t ResendAfter = 0;
  int64_t ExpiresAt = 0;
  std::string DeliveryTarget;
};
OTPCodeOutput otpCodeOutput(const api::OTPCodeResponse& r);
void to_json(base::OrderedJson& j, const OTPCodeOutput& o);

}  // namespace ormel::desktop
