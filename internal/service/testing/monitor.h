#pragma once
// Driving the runtime's keep-connected monitor by hand: a ticker that ticks when told and a
// counter of handled ticks to wait on, so that a test moves the monitor one tick at a time on
// a FakeClock.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/wake_state.h"

namespace ormel::service::testing {

class ManualTicker final : public base::Ticker {
 public:
  void Tick(base::Time at = {}) {
    std::lock_guard l(mu_);
    pending_.push_back(at);
    cv_.notify_all();
  }
  base::Result<base::Time> Next(const base::Context& ctx) override {
    const uint64_t id = ctx.Done().Subscribe([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !pending_.empty() || ctx.Err(); });
    const bool ended = static_cast<bool>(ctx.Err());
    base::Time at;
    if (!ended) {
      at = pending_.front();
      pending_.pop_front();
    }
    l.unlock();
    (void)ctx.Done().Unsubscribe(id);
    if (ended) return base::Fail(ctx.Err());
    return at;
  }
  void Stop() override {}
  void Reset(base::Duration) override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Time> pending_;
};

// Counts calls of the runtime's tick_handled hook.
class TickCounter {
 public:
  void Handled() {
    std::lock_guard l(mu_);
    count_++;
    cv_.notify_all();
  }
  uint64_t Count() {
    std::lock_guard l(mu_);
    return count_;
  }
  // Waits (bounded, on the real clock) until at least n ticks were handled.
  bool WaitFor(uint64_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

// The production monitor moved by hand on the test's FakeClock: its ticks, the handled count,
// restart delays without their random part, no diagnostics, no wake flag file and no wake
// records (a test that wants them sets wake_sink). The caller sets the recovery probe.
inline RuntimeOptions HandDrivenMonitorOptions(base::FakeClock& clock, std::shared_ptr<ManualTicker> ticks,
                                               TickCounter& handled, wakeState& wake) {
  RuntimeOptions ro = ProductionMonitorOptions();
  ro.clock = &clock;
  ro.ticks = std::move(ticks);
  ro.tick_handled = [&handled] { handled.Handled(); };
  ro.retry_delay = [](base::Duration d) { return d; };
  ro.diagnostics = nullptr;
  ro.diagnostic_sink = nullptr;
  ro.wake = &wake;
  ro.wake_flag_path = [] { return std::string(); };
  ro.wake_sink = [](const logging::Record&) {};
  return ro;
}

}  // namespace ormel::service::testing
