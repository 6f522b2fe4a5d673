/*
 * Undoes the tunnel's network configuration stage by stage, with PowerShell for the stages whose
 * native form fails. cleanupWintunRoutes builds the stage table and fetches the matching script
 * parts; runNativeCleanup walks the table, times each stage and keeps the indexes that failed.
 * Those indexes pick the script parts, so both lists must keep the same order. A native error goes
 * to the log and the timing; the caller sees only what the scripts return.
 */
#include "internal/service/network/cleanup.h"

#include "internal/service/network/loop_guard.h"
#include "internal/service/network/owned_routes.h"
#include "internal/service/network/powershell.h"
#include "internal/service/network/scripts.h"
#include "internal/service/network/stop_timing.h"
#include "internal/service/network/wintun_log.h"

namespace ormel::service::network {

base::Error joinCleanupErrors(const std::vector<base::Error>& errs) {
  std::vector<base::Error> present;
  for (const auto& e : errs) {
    if (e) present.push_back(e);
  }
  if (present.empty()) return {};
  if (present.size() == 1) return present.front();
  return base::errors::Join(present);
}

base::Error runNativeCleanup(const Env& env, const base::Context& ctx, const std::vector<cleanupStage>& stages,
                             const std::vector<std::string>& parts, const ScriptRunner& run, const std::string& whole,
                             const std::function<void(std::string_view)>& log) {
  std::vector<size_t> failed;
  for (size_t i = 0; i < stages.size(); i++) {
    const base::Time start = env.clock->Now();
    base::Error err = stages[i].native(ctx);
    const base::Duration took = env.clock->Since(start);
    if (!err) {
      recordStopTiming(ctx, "route_cleanup_" + stages[i].name, took);
      continue;
    }
    recordStopTiming(ctx, "route_cleanup_fallback", took, err);
    if (log) log(fmt::format("native route cleanup stage={} falling back to powershell: {}", stages[i].name, err));
    failed.push_back(i);
  }
  if (failed.empty()) return {};
  // The whole script runs once when no native stage worked, or when the parts cannot be matched to
  // stages by index. With three stages and three parts, failed = {1} runs only parts[1].
  if (failed.size() == stages.size() || parts.size() != stages.size()) return run(ctx, whole, "route_cleanup");
  std::vector<base::Error> errs;
  // A failing part does not stop the later ones: the results are gathered first and joined
  // afterwards.
  for (size_t i : failed) errs.push_back(run(ctx, parts[i], "route_cleanup"));
  return joinCleanupErrors(errs);
}

base::Error cleanupWintunRoutes(const Env& env, LoopGuard* guard, const base::Context& parent,
                                const std::vector<std::string>&, ScriptRunner run) {
  const base::Context ctx = serializedStopTimingObserver(parent);
  if (guard) {
    const base::Time queued = env.clock->Now();
    guard->Remove();
    recordStopTiming(ctx, "route_cleanup_loop_guard", env.clock->Since(queued));
  }
  // One flag picks both the whole script and its parts, so the two fallbacks come in the same
  // form.
  const bool timing = hasStopTimingObserver(ctx);
  const std::string whole = timing ? wintunCleanupTimingScript() : wintunCleanupScript();
  std::vector<cleanupStage> stages = {
      {"routes", [&](const base::Context& c) { return cleanupOwnedRoutesNative(env, c); }},
      {"nrpt", [&](const base::Context& c) { return cleanupNRPTNative(env, c); }},
      {"dns", [&](const base::Context& c) { return cleanupTunDNSNative(env, c); }},
  };
  if (!run) run = PowerShellRunner(env);
  return runNativeCleanup(env, ctx, stages, wintunCleanupScriptParts(timing), run, whole,
                          [&](std::string_view line) { appendWintunLog(env, line); });
}

}  // namespace ormel::service::network
