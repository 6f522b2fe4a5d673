#pragma once
// Network failure diagnosis of the backend client: the records it hands out and the options
// that set its hooks. The operations are Client members (netdiag.cpp, own_domain.cpp,
// clock_failure.cpp).
//
// A request is pre-checked (CheckNetwork) before anything is sent, and the last error of a
// failed one is classified (ClassifyFailure) into a coded verdict (networkstatus::Failure),
// weighing the operating system's network state, a probe of a neutral page on the internet,
// a probe of every base URL at once, and the server times seen in replies. A verdict that
// the evidence does not firmly support is softened: the observer hears of it, and a failed
// request returns a SuppressedNetworkError around its own error.
//
// Locks: probeMu (the neutral probe state) before the clock lock, never the other way round;
// ownMu (the own-domain probe state) alone. No lock of the diagnosis is held while the
// hooks, the observer or the probe logger run.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/networkstatus/source.h"
#include "internal/networkstatus/state.h"

namespace ormel::api {

// The operating system vendor's connectivity-test page: plain HTTP, its body exactly
// kNeutralProbeBody.
inline constexpr std::string_view kDefaultNeutralProbeURL = "http://www.msftconnecttest.com/connecttest.txt";
inline constexpr std::string_view kNeutralProbeBody = "Microsoft Connect Test";

inline constexpr base::Duration kNeutralProbeTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kNeutralReuse = std::chrono::seconds(30);
inline constexpr base::Duration kConfirmGap = std::chrono::seconds(3);
inline constexpr base::Duration kRecentSuccess = std::chrono::seconds(60);
inline constexpr base::Duration kNegativeProbeExpiry = std::chrono::seconds(5);
inline constexpr size_t kNeutralMaxBody = 4096;

inline constexpr base::Duration kOwnProbeBudget = std::chrono::seconds(2);
inline constexpr base::Duration kOwnSuccessReuse = std::chrono::seconds(30);
inline constexpr base::Duration kOwnFailureReuse = std::chrono::seconds(3);

inline constexpr base::Duration kClockSkewLimit = std::chrono::seconds(600);
inline constexpr base::Duration kClockVerdictMemory = std::chrono::seconds(30);

inline constexpr std::string_view kReasonTunnelPresent = "tunnel_present";
inline constexpr std::string_view kReasonRecentAPIOK = "recent_api_ok";
inline constexpr std::string_view kReasonSingleProbe = "single_probe";

// What the last probes saw.
struct NetworkEvidence {
  std::string NeutralProbe;  // "ok", "failed", "timeout", "skipped" or ""
  std::string APIProbe;      // "ok", "failed", "skipped" or ""
  base::Time At;

  bool operator==(const NetworkEvidence& o) const {
    return NeutralProbe == o.NeutralProbe && APIProbe == o.APIProbe && At.Equal(o.At);
  }
};

// One softened verdict, as the observer receives it.
struct NetworkEvent {
  networkstatus::Code Code;  // "N2" or "N4"
  std::string Reason;
  std::string Trigger;  // of the request's context; "" when none
  NetworkEvidence Evidence;
};

// A failure that looked like a network verdict but was softened. Its text is Err's and it
// unwraps to Err, so callers looking for that error still find it.
class SuppressedNetworkError : public base::ErrorNode {
 public:
  SuppressedNetworkError(networkstatus::Code code, std::string reason, base::Error err)
      : Code(std::move(code)), Reason(std::move(reason)), Err(std::move(err)) {}
  networkstatus::Code Code;  // always "N2"
  std::string Reason;
  base::Error Err;

  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
};

// The trigger word of requests that a user action or a named source started.
base::Context WithNetworkTrigger(const base::Context& ctx, std::string word);
std::string NetworkTrigger(const base::Context& ctx);

using NetworkEventObserver = std::function<void(const NetworkEvent&)>;
using ProbeLogger = std::function<void(const std::string& line)>;

// What NewClient's diagnosis options set.
struct NetDiagOptions {
  // Unset: the system's source; set to null: none (the state is never known).
  std::optional<std::shared_ptr<networkstatus::Source>> networkSource;
  // Cheap, called from any thread with no lock of the client held; must not call back.
  std::function<bool()> vpnConnected;
  std::function<bool()> tunnelTransition;
  NetworkEventObserver eventObserver;
  ProbeLogger probeLogger;
  std::string neutralProbeURL = std::string(kDefaultNeutralProbeURL);
};

// One own-domain probe's outcome.
struct ownProbeOutcome {
  int index = -1;  // of the base URL chosen; -1 when none answered
  bool ok = false;
  base::Duration elapsed{};
  base::Error activeErr;  // why the active base URL did not answer
};

// The diagnosis state a Client holds (netdiag_state.h).
struct NetDiagState;
std::shared_ptr<NetDiagState> newNetDiagState(const NetDiagOptions& opts, const base::Clock& clock);

}  // namespace ormel::api
