// Whether the provider's backend answers right now: every base URL pinged at once, the
// active one preferred, one probe at a time with its outcome shared by those who wait.

#include <condition_variable>
#include <set>

#include "internal/api/client.h"
#include "internal/api/netdiag_state.h"
#include "internal/base/timefmt.h"

namespace ormel::api {

using base::Context;
using base::Error;

// Reuses the last outcome while it is fresh, with a window that depends on that outcome: 3 s after
// a failure, 30 s after a success. A failure is thus still returned at 2999 ms and probed again at
// 3000 ms. The lock is released before probing, since probeOwnDomains takes it again.
bool Client::verifyOwnDomains(const Context& ctx) {
  {
    std::lock_guard lock(diag_->ownMu);
    if (fresh(diag_->ownAt, diag_->ownOK ? kOwnSuccessReuse : kOwnFailureReuse)) return diag_->ownOK;
  }
  ownProbeOutcome out = probeOwnDomains(ctx);
  recordOwnValidation(out.ok);
  return out.ok;
}

// Writes the outcome and its time under one lock, so a reader cannot pair a new result with an old
// time.
void Client::recordOwnValidation(bool reachable) {
  {
    std::lock_guard lock(diag_->ownMu);
    diag_->ownOK = reachable;
    diag_->ownAt = clock_->Now();
  }
  if (reachable) recordAPISuccess();
}

// The first caller installs a signal and runs the probe; callers arriving meanwhile wait on that
// signal and take the stored outcome.
ownProbeOutcome Client::probeOwnDomains(const Context& ctx) {
  std::unique_lock lock(diag_->ownMu);
  if (diag_->ownInflight) {
    base::Signal running = *diag_->ownInflight;
    lock.unlock();
    base::Signal::WaitAny({running, ctx.Done()});
    // The waiter's own context ended first, so it leaves with a default outcome while the probe
    // runs on for the others.
    if (!running.Fired()) return ownProbeOutcome{};
    lock.lock();
    return diag_->ownLast;
  }
  base::Signal done;
  diag_->ownInflight = done;
  lock.unlock();

  // One caller giving up must not cut short a probe that others share.
  ownProbeOutcome out = runOwnProbe(base::WithoutCancel(ctx));

  lock.lock();
  // Stored before the signal fires, so a woken waiter finds the outcome in place. Clearing the
  // in-flight signal lets the next caller start a new probe.
  diag_->ownLast = out;
  diag_->ownInflight.reset();
  lock.unlock();
  done.Fire();
  return out;
}

namespace {

struct pingResult {
  int index = 0;
  bool ok = false;
  Error err;
};

// Room for every answer: a late one never blocks its ping.
struct pingResults {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pingResult> queue;

  void Post(pingResult r) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(r));
    }
    cv.notify_all();
  }
  // Blocks until a result is there, so a caller must not take more results than are posted.
  pingResult Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !queue.empty(); });
    pingResult r = std::move(queue.front());
    queue.erase(queue.begin());
    return r;
  }
};

}  // namespace

ownProbeOutcome Client::runOwnProbe(const Context& ctx) {
  const base::Time start = clock_->Now();
  const std::vector<int> order = attemptOrder();
  const int active = order.front();

  auto [budget, cancel] = base::WithTimeout(ctx, kOwnProbeBudget, clock_);
  auto results = std::make_shared<pingResults>();
  ownProbeOutcome out;
  {
    base::TaskGroup pings;
    size_t started = 0;
    for (int idx : order) {
      bool ok = pings.Go([this, idx, results, budget = budget] {
        Error err = pingWithTimeout(budget, idx, kOwnProbeBudget);
        results->Post({idx, !err, err});
      });
      if (ok) {
        started++;
      } else {
        // A ping that could not start still posts a result; otherwise the loop below would wait
        // for an answer that never comes.
        results->Post({idx, false, base::errors::New("ping not started")});
        started++;
      }
    }
    std::set<int> reachable;
    bool activeAnswered = false;
    // Ends early only when the active URL answers. Another URL's success is merely remembered,
    // because the active one may still answer.
    for (size_t n = 0; n < started; ++n) {
      pingResult r = results->Take();
      if (r.index == active) {
        out.activeErr = r.err;
        if (r.ok) {
          activeAnswered = true;
          break;
        }
      } else if (r.ok) {
        reachable.insert(r.index);
      }
    }
    if (activeAnswered) {
      out.index = active;
    } else {
      // Picks by attempt order, not by arrival: with order 0, 1, 2 and 0 failing, 1 wins even if 2
      // answered sooner.
      for (int idx : order) {
        if (reachable.contains(idx)) {
          out.index = idx;
          break;
        }
      }
    }
    out.ok = out.index >= 0;
    out.elapsed = clock_->Since(start);
    // The pings still running end with the budget.
    cancel();
    // The pings use this client, so they must end before the probe returns.
    pings.Wait();
  }

  if (out.ok && out.index != active) {
    markWorkingAfterRequest(out.index, false);
    if (domainSwitchObserver_) domainSwitchObserver_(active, out.index, reportingSwitchReason(out.activeErr));
  }
  if (diag_->opts.probeLogger) {
    std::string entry;
    if (out.ok) {
      if (auto u = baseURLAt(out.index)) entry = u->String();
    }
    diag_->opts.probeLogger(fmt::format("network r8 probe ok={} domains={} entry={} elapsed={} active_err={}", out.ok,
                                        order.size(), entry,
                                        base::FormatDuration(base::RoundDuration(out.elapsed, std::chrono::milliseconds(1))),
                                        out.activeErr ? out.activeErr.Message() : "<nil>"));
  }
  return out;
}

}  // namespace ormel::api
