#pragma once
// The support log's account of a tunnel whose reachability probe failed, written before the
// connect core stops that tunnel: the settings asked for, the first two rounds of the probe
// target by target, and how the service sees the tunnel. Errors are written as fixed labels
// (diagnosticProbeError), never as their texts. Nothing is written, and the service is not
// asked, while diagnostic logs are off.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/reachability/prober.h"

namespace ormel::desktop {
class App;
}  // namespace ormel::desktop

namespace ormel::desktop::recovery {

// The probe proxy the capture names.
inline constexpr std::string_view kCaptureProxy = "127.0.0.1:10808";
inline constexpr int kCaptureRounds = 2;
inline constexpr int kCaptureTargetsPerRound = 3;
inline constexpr base::Duration kCaptureStatusBudget = std::chrono::seconds(2);

// The label of a probe target: the host of a built-in probe address, "configured" for any
// other (a configured list may name private hosts).
std::string captureTargetLabel(const std::string& target, const std::vector<std::string>& builtin);

// "connected", "connecting", "disconnected", "disconnecting" and "failed" as they are; any
// other status word "unknown".
std::string captureStatusWord(std::string_view status);

void captureProbeFailureDiagnostics(App& app, const base::Context& ctx, const reachability::Result& probe);

}  // namespace ormel::desktop::recovery
