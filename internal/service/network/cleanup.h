#pragma once
// The tunnel clean-up: removes what the TUN adapter's configuration left on the machine in
// three stages, routes, nrpt and dns, each first natively and, only when that fails, by its
// part of the clean-up script. Stages are reported to the context's stop-timing observer.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/service/network/env.h"

namespace ormel::service::network {

class LoopGuard;

struct cleanupStage {
  std::string name;
  std::function<base::Error(const base::Context&)> native;
};

// None, the one error unchanged, or one error holding each text on a line of its own.
base::Error joinCleanupErrors(const std::vector<base::Error>& errs);

base::Error runNativeCleanup(const Env& env, const base::Context& ctx, const std::vector<cleanupStage>& stages,
                             const std::vector<std::string>& parts, const ScriptRunner& run, const std::string& whole,
                             const std::function<void(std::string_view)>& log);

// The full clean-up; guard gets the loop-guard removal queued first ("route_cleanup_loop_guard";
// a null guard queues nothing and that stage is not reported). run is the
// script runner (PowerShellRunner(env) when empty). The addresses do not change what goes.
base::Error cleanupWintunRoutes(const Env& env, LoopGuard* guard, const base::Context& ctx,
                                const std::vector<std::string>& bypass, ScriptRunner run = {});

}  // namespace ormel::service::network
