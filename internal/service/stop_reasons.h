#pragma once
// The classes of tunnel stop reasons. Reasons are compared character for character.
//   user stops ("user", "policy", "tray-quit", "session-reset", "account-switch",
//     "tray-disconnect") release the kill switch;
//   recovery stops ("auto-switch", "probe-failed", "auto-attempt-failed",
//     "proxy-adapter-start-failed", "connected-kill-switch-failed") keep the recovery backup;
//   service stops ("windows-service-stop", "service_shutdown") mark the clean-up trigger
//     "service_shutdown".

#include <string_view>

namespace ormel::service {

inline constexpr std::string_view kReasonServiceShutdown = "service_shutdown";
inline constexpr std::string_view kReasonStartupFailed = "startup_failed";
inline constexpr std::string_view kReasonHealthFailed = "tunnel-health-failed";
inline constexpr std::string_view kReasonCleanupRetry = "cleanup-retry";

bool isUserStopReason(std::string_view reason);
bool isRecoveryStopReason(std::string_view reason);
bool isServiceStopReason(std::string_view reason);

}  // namespace ormel::service
