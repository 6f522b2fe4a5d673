/*
 * Decides whether a probe may be cut short, watches for evidence while it runs, and describes the
 * switch as a JSON record. probeWithFastEvidence polls the status on the calling thread while a
 * second thread probes; both use locals of that call, so the thread is joined before it returns.
 * The stage and time it finds fit an InitialFastSwitchError, which still matches ErrProbeFailed
 * and from which initialFastSwitchRecord takes its evidence.
 */
#include "internal/desktop/connection/fast_switch.h"

#include <thread>

#include "internal/app/access_policy.h"
#include "internal/desktop/connection/core.h"

namespace ormel::desktop::connection {

InitialFastSwitchError::InitialFastSwitchError(std::string stage, base::Duration elapsed)
    : Stage(std::move(stage)), Elapsed(elapsed) {}

std::vector<base::Error> InitialFastSwitchError::Unwrap() const { return {ErrProbeFailed}; }

bool initialFastSwitchApplies(const base::Context& ctx, std::string_view category, base::Duration budget) {
  if (category == app::kCategoryFreeShared || budget > base::Duration::zero()) return false;
  const auto automatic = ctx.Value<AutoSelectModeKey>();
  return !(automatic && *automatic);
}

std::string fastSwitchEvidenceStage(const ipc::StatusResult& s) {
  // Payload or a passed probe shows that the tunnel has worked, so a failure code beside it is no
  // evidence.
  if (!s.lastPayloadAt.IsZero() || !s.lastProbeOkAt.IsZero()) return {};
  if (s.coreFailure == "reality_handshake_failed" || s.coreFailure == "tcp_timeout") return s.coreFailure;
  return {};
}

std::optional<nlohmann::json::object_t> initialFastSwitchRecord(const base::Error& err, const std::string& nodeID,
                                                                size_t index, const std::vector<std::string>& candidates,
                                                                const CandidateTrace* trace) {
  const auto* fast = base::errors::As<InitialFastSwitchError>(err);
  if (!fast) return std::nullopt;
  const bool next = index + 1 < candidates.size();
  std::string source = next ? "list_order" : "none";
  if (next && trace) {
    if (std::string traced = trace->sourceOf(candidates[index + 1]); !traced.empty()) source = std::move(traced);
  }
  return nlohmann::json::object_t{
      {"origin_node", nodeID},
      {"evidence", fast->Stage},
      {"confirm_ms", std::chrono::duration_cast<std::chrono::milliseconds>(fast->Elapsed).count()},
      {"target_node", next ? candidates[index + 1] : std::string()},
      {"source", source},
  };
}

FastProbe probeWithFastEvidence(const base::Context& ctx, base::Time startSent, const FastEvidenceDeps& d) {
  const base::Clock& clock = *d.clock;
  auto [probeCtx, cancelProbe] = base::WithCancel(ctx);
  // The watch's waits end with the probe.
  auto [watchCtx, cancelWatch] = base::WithCancel(ctx);
  base::Signal done;
  reachability::Result result;  // written before done fires
  std::thread task([&, probeCtx = probeCtx, cancelWatch = cancelWatch] {
    result = d.probe(probeCtx);
    done.Fire();
    cancelWatch();
  });

  FastProbe out;
  const base::Time watchEnd = startSent.Add(kFastSwitchWatch);
  auto ticker = clock.NewTicker(kFastSwitchTick);
  for (;;) {
    auto tick = ticker->Next(watchCtx);
    // The limit counts from the start request, not from this call: entered 5 s after it, the watch
    // has 12 s left.
    if (!tick || done.Fired() || !tick->Before(watchEnd)) break;
    if (d.networkDown && d.networkDown()) continue;
    auto [sctx, cancel] = base::WithTimeout(ctx, kFastSwitchStatusLimit, &clock);
    auto st = d.status(sctx);
    cancel();
    if (!st || (d.matchesAttempt && !d.matchesAttempt(*st))) continue;
    if (std::string stage = fastSwitchEvidenceStage(*st); !stage.empty()) {
      out.stage = std::move(stage);
      out.elapsed = clock.Since(startSent);
      cancelProbe();
      break;
    }
  }
  ticker->Stop();
  // Cancelling only asks the probe to stop, and result may be read once done has fired. When the
  // watch merely ran out, the probe was not cancelled and runs to its own end here.
  done.Wait();
  task.join();
  cancelWatch();
  cancelProbe();
  out.result = result;
  if (out.result.Passed) {
    out.stage.clear();
    out.elapsed = {};
  }
  return out;
}

}  // namespace ormel::desktop::connection
