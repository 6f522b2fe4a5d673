#pragma once
// The initial fast switch: while the first probe of a manual connect runs, the service's status
// is watched, and when its proxy core already knows the server cannot be reached (the REALITY
// handshake failed, or the TCP connection to the server timed out) before any payload arrived,
// the probe is cut short so that the connect sequence moves on to the next candidate at once.
//
// The probe runs on a task of its own that always delivers one result, and the watch takes it
// before returning: no task outlives the call.

#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/desktop/connection/recovery_hooks.h"
#include "internal/ipc/records.h"
#include "internal/reachability/prober.h"

namespace ormel::desktop::connection {

inline constexpr base::Duration kFastSwitchTick = std::chrono::milliseconds(500);
inline constexpr base::Duration kFastSwitchStatusLimit = std::chrono::seconds(1);
// The watch ends this long after the start request was sent.
inline constexpr base::Duration kFastSwitchWatch = std::chrono::seconds(17);

// "initial fast switch: <stage>"; unwraps to the tunnel probe failure.
class InitialFastSwitchError final : public base::ErrorNode {
 public:
  InitialFastSwitchError(std::string stage, base::Duration elapsed);
  std::string Message() const override { return "initial fast switch: " + Stage; }
  std::vector<base::Error> Unwrap() const override;

  std::string Stage;
  base::Duration Elapsed{};
};

// A connect to a server that is not free shared, with no budget, outside auto-select.
bool initialFastSwitchApplies(const base::Context& ctx, std::string_view category, base::Duration budget);
// "reality_handshake_failed" or "tcp_timeout" from a status without payload or a passed probe;
// empty otherwise.
std::string fastSwitchEvidenceStage(const ipc::StatusResult& s);

struct FastEvidenceDeps {
  const base::Clock* clock = nullptr;
  // The plain probe through the local SOCKS5 proxy.
  std::function<reachability::Result(const base::Context&)> probe{};
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> status{};
  // Whether a status belongs to the current tunnel attempt.
  std::function<bool(const ipc::StatusResult&)> matchesAttempt{};
  // While the device network is down nothing is read.
  std::function<bool()> networkDown{};
};

struct FastProbe {
  reachability::Result result{};
  std::string stage{};  // empty: no evidence
  base::Duration elapsed{};
};

// The fields of the "initial_fast_switch" record after candidate index failed with err; none
// unless err is an initial fast switch. The target is the next candidate, with the source the
// trace (when given) knows for it, else "list_order"; after the last it is empty with the source
// "none".
std::optional<nlohmann::json::object_t> initialFastSwitchRecord(const base::Error& err, const std::string& nodeID,
                                                                size_t index, const std::vector<std::string>& candidates,
                                                                const CandidateTrace* trace = nullptr);

// The probe, cut short by evidence seen until startSent + kFastSwitchWatch. A probe that passes
// despite the evidence wins.
FastProbe probeWithFastEvidence(const base::Context& ctx, base::Time startSent, const FastEvidenceDeps& d);

}  // namespace ormel::desktop::connection
