// The connect core's side of auto-select: the front end's two operations, which recovery
// serves through its hooks, and the counted node connect.

#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/connection/core.h"

namespace ormel::desktop::connection {

using base::Error;

void Core::setAutoSelectHooks(AutoSelectHooks h) {
  // The lock covers the exchange of the whole set, so a reader gets either the old hooks or the
  // new ones and no mixture.
  std::lock_guard lk(hooksMu_);
  autoSelect_ = std::move(h);
}

AutoSelectHooks Core::autoSelectHooks() const {
  // Returns a copy, so the hooks run without hooksMu_ held and may call back into code that takes
  // it.
  std::lock_guard lk(hooksMu_);
  return autoSelect_;
}

namespace {

base::Result<base::OrderedJson> answer(const std::pair<ConnectResult, Error>& out) {
  // An error wins: the ConnectResult that came with it is dropped.
  if (out.second) return base::Fail(out.second);
  base::OrderedJson j = out.first;
  return j;
}

}  // namespace

base::Result<base::OrderedJson> Core::ConnectAuto(const base::Context& ctx, std::string_view trigger) {
  const AutoSelectHooks h = autoSelectHooks();
  // Until the hook is set, the operation answers with an error instead of calling an empty
  // function.
  if (!h.connectAuto) return base::Fail(notAvailable("ConnectAuto"));
  return answer(h.connectAuto(ctx, trigger));
}

base::Result<base::OrderedJson> Core::RespondAutoSelectPrompt(const base::Context& ctx, bool accept) {
  const AutoSelectHooks h = autoSelectHooks();
  if (!h.respondPrompt) return base::Fail(notAvailable("RespondAutoSelectPrompt"));
  return answer(h.respondPrompt(ctx, accept));
}

std::pair<ConnectResult, Error> Core::connectNodeCounted(const base::Context& ctx, std::string_view nodeID) {
  auto out = connectNode(ctx, nodeID);
  manualResult(ctx, out.second);
  return out;
}

void Core::manualResult(const base::Context& ctx, const Error& err) {
  const AutoSelectHooks h = autoSelectHooks();
  ManualResultFacts f;
  // A failure does not count when the context has ended or the device has no network. A success is
  // never ignored.
  f.ignored = err && (ctx.Err() || deviceNetworkUnavailable());
  f.now = clock_.Now();
  f.ladderRunning = h.ladderRunning;
  f.usablePool = [this]() -> std::optional<std::string> {
    auto snap = app_.Servers().current();
    // This check must turn down a missing snapshot or plan, because the next line dereferences
    // both.
    if (!autoSelectPlanUsable(app_.AppConfig()->Flags().AutoSelectEnabled, snap.get())) return std::nullopt;
    return snap->response.AutoSelect->Pool;
  };
  // h is captured by reference, so raise is valid only while this call runs and must not be
  // stored.
  f.raise = [this, &h](const std::string& pool) {
    setProgress([](ConnectProgress& p) { p.PromptAutoSelect = true; });
    if (h.activity) h.activity("auto_select_prompt_shown", "manual_failures", "", pool);
  };
  mode_.manualResult(err, f);
}

}  // namespace ormel::desktop::connection
