/*
 * Sorts a stop reason by looking it up in fixed word lists; no word stands in two lists, and a
 * reason in none of them, such as kReasonStartupFailed, belongs to no class.
 */
#include "internal/service/stop_reasons.h"

#include <algorithm>
#include <array>

namespace ormel::service {
namespace {

template <size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view reason) {
  return std::find(words.begin(), words.end(), reason) != words.end();
}

}  // namespace

bool isUserStopReason(std::string_view reason) {
  // The size must equal the number of words: a larger one would leave empty views at the end, and
  // an empty reason would then match.
  static constexpr std::array<std::string_view, 6> kWords = {"user",          "policy",         "tray-quit",
                                                             "session-reset", "account-switch", "tray-disconnect"};
  return among(kWords, reason);
}

bool isRecoveryStopReason(std::string_view reason) {
  static constexpr std::array<std::string_view, 5> kWords = {"auto-switch", "probe-failed", "auto-attempt-failed",
                                                             "proxy-adapter-start-failed",
                                                             "connected-kill-switch-failed"};
  return among(kWords, reason);
}

bool isServiceStopReason(std::string_view reason) {
  static constexpr std::array<std::string_view, 2> kWords = {"windows-service-stop", kReasonServiceShutdown};
  return among(kWords, reason);
}

}  // namespace ormel::service
