/*
 * Runs firewall scripts one at a time on a background task. Start and Remove wrap a script in a
 * closure, enqueue appends it and starts drain if none is active, and drain takes operations until
 * the queue is empty and then ends. The queue, the running flag, the generation and the pending
 * count share one mutex, which is free while a script runs, so queueing does not wait for the
 * script.
 */
#include "internal/service/network/loop_guard.h"

#include "internal/base/timefmt.h"
#include "internal/service/network/scripts.h"
#include "internal/service/network/wintun_log.h"

namespace ormel::service::network {

LoopGuard::LoopGuard(Env env, ScriptRunner run) : env_(std::move(env)), run_(std::move(run)) {}

LoopGuard::~LoopGuard() { tasks_.Close(); }

void LoopGuard::runScript(const std::string& script, std::string_view stage, std::string_view done) {
  const base::Time start = env_.clock->Now();
  // Not the caller's context: neither the start nor the stop that queued it may cut it short.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20), env_.clock);
  base::Error err = run_(ctx, script, stage);
  cancel();
  if (!err) appendWintunLog(env_, fmt::format("{} elapsed_ms={}", done, base::DurationMillis(env_.clock->Since(start))));
}

void LoopGuard::Start(const std::vector<std::string>& bypass) {
  if (bypass.empty()) return;
  std::string script = wintunLoopGuardScript(bypass);
  enqueue(true, [this, script] { runScript(script, "loop_guard", "loop guard applied"); });
}

void LoopGuard::Remove() {
  enqueue(false, [this] { runScript(wintunLoopGuardRemoveScript(), "loop_guard_cleanup", "loop guard removed"); });
}

size_t LoopGuard::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void LoopGuard::Wait() { tasks_.Wait(); }

void LoopGuard::enqueue(bool apply, std::function<void()> work) {
  std::lock_guard lock(mu_);
  // Start A, Remove, Start B get generations 1, 1 and 2. When the removal is taken, its 1 differs
  // from the current 2 and it is skipped; queued last, it would match and run.
  if (apply) applyGen_++;
  ops_.push_back({apply, applyGen_, std::move(work)});
  pending_++;
  if (!running_) {
    running_ = true;
    if (!tasks_.Go([this] { drain(); })) {
      // Shutting down: nothing runs any more.
      running_ = false;
      pending_ -= ops_.size();
      ops_.clear();
    }
  }
}

void LoopGuard::drain() {
  for (;;) {
    op next;
    bool skip = false;
    {
      std::lock_guard lock(mu_);
      // The empty check and the cleared flag share one lock, so an operation queued at this moment
      // is either taken here or starts a new drain.
      if (ops_.empty()) {
        running_ = false;
        return;
      }
      next = std::move(ops_.front());
      ops_.pop_front();
      // A removal with an apply queued after it: that apply replaces the rule anyway.
      skip = !next.apply && next.gen != applyGen_;
    }
    if (!skip) next.run();
    std::lock_guard lock(mu_);
    pending_--;
  }
}

}  // namespace ormel::service::network
