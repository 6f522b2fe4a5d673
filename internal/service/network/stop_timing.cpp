/*
 * Carries a timing callback in the context and turns the marker lines a clean-up script leaves on
 * standard error into calls of it. The recording functions look the observer up in the context and
 * return without one, so callers need no test of their own. cleanupTimingMarker is the one parser
 * for both readers of that text: recordCleanupTimings uses it to pick lines up and
 * withoutCleanupTimings to drop them, so a malformed marker is not timed and stays in the error
 * text.
 */
#include "internal/service/network/stop_timing.h"

#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "internal/base/text.h"

namespace ormel::service::network {

namespace {

struct observerKey {
  using type = std::shared_ptr<const StopTimingObserver>;
};

constexpr std::array<std::string_view, 3> kStages = {"routes", "nrpt", "dns"};

}  // namespace

base::Context WithStopTimingObserver(const base::Context& ctx, StopTimingObserver obs) {
  return base::WithValue<observerKey>(ctx, std::make_shared<const StopTimingObserver>(std::move(obs)));
}

bool hasStopTimingObserver(const base::Context& ctx) {
  auto v = ctx.Value<observerKey>();
  // The key may be absent, the pointer null or the function inside it empty; calling an empty
  // std::function would throw.
  return v && *v && **v;
}

base::Context serializedStopTimingObserver(const base::Context& ctx) {
  if (!hasStopTimingObserver(ctx)) return ctx;
  auto inner = *ctx.Value<observerKey>();
  // Copies of the wrapper share this mutex through the pointer. It is not recursive, so the
  // observer must not record through the wrapped context from inside its own call.
  auto mu = std::make_shared<std::mutex>();
  return WithStopTimingObserver(ctx, [inner, mu](std::string_view stage, base::Duration d, const base::Error& err) {
    std::lock_guard lock(*mu);
    (*inner)(stage, d, err);
  });
}

void recordStopTiming(const base::Context& ctx, std::string_view stage, base::Duration d, const base::Error& err) {
  if (!hasStopTimingObserver(ctx)) return;
  (**ctx.Value<observerKey>())(stage, d, err);
}

std::optional<CleanupTimingMarker> cleanupTimingMarker(std::string_view line) {
  std::vector<std::string> f = base::Split(base::TrimSpace(line), "|");
  if (f.size() != 4 || f[0] != "ORMEL_STOP") return std::nullopt;
  if (std::find(kStages.begin(), kStages.end(), f[1]) == kStages.end()) return std::nullopt;
  if (f[2] != "start" && f[2] != "ok" && f[2] != "failed") return std::nullopt;
  int64_t ms = 0;
  const char* b = f[3].data();
  const char* e = b + f[3].size();
  auto [p, ec] = std::from_chars(b, e, ms);
  // The number has to fill the whole field: "12x" stops at the x and is refused, and "-5" parses
  // but falls out of range.
  if (f[3].empty() || ec != std::errc() || p != e || f[3][0] == '+' || ms < 0 || ms > 86'400'000) return std::nullopt;
  return CleanupTimingMarker{f[1], f[2], ms};
}

std::string withoutCleanupTimings(std::string_view std_err) {
  std::vector<std::string> kept;
  for (auto& line : base::Split(std_err, "\n")) {
    if (!cleanupTimingMarker(line)) kept.push_back(std::move(line));
  }
  return base::Join(kept, "\n");
}

void recordCleanupTimings(const base::Context& ctx, std::string_view std_err, base::Duration elapsed,
                          const base::Error& result) {
  if (!hasStopTimingObserver(ctx)) return;
  struct progress {
    std::optional<int64_t> start;
    bool done = false;
  };
  std::array<progress, 3> st;
  // The index stays below 3 because cleanupTimingMarker has already refused unknown stages; an
  // unlisted one would give 3, past the end of st.
  auto slot = [](const std::string& stage) {
    return static_cast<size_t>(std::find(kStages.begin(), kStages.end(), stage) - kStages.begin());
  };
  for (const auto& line : base::Split(std_err, "\n")) {
    auto m = cleanupTimingMarker(line);
    if (!m) continue;
    progress& p = st[slot(m->stage)];
    if (p.done) continue;
    if (m->state == "start") {
      if (!p.start) p.start = m->ms;
      continue;
    }
    // An end without a start, or with a time before it, is skipped and leaves the stage open.
    // Start 1200 and ok 1550 report 350 ms.
    if (!p.start || m->ms < *p.start) continue;
    recordStopTiming(ctx, "route_cleanup_" + m->stage, std::chrono::milliseconds(m->ms - *p.start),
                     m->state == "ok" ? base::Error() : ErrCleanupStageFailed);
    p.done = true;
  }
  for (size_t i = 0; i < kStages.size(); i++) {
    if (!st[i].start || st[i].done) continue;
    // A stage that started but never ended is charged with the rest of the run: elapsed 5000 ms
    // and start 1200 give 3800 ms. A start later than elapsed gives zero, not a negative time.
    base::Duration rest = elapsed - std::chrono::milliseconds(*st[i].start);
    if (rest < base::Duration(0)) rest = base::Duration(0);
    recordStopTiming(ctx, "route_cleanup_" + std::string(kStages[i]), rest, result ? result : ErrCleanupStageIncomplete);
  }
}

}  // namespace ormel::service::network
