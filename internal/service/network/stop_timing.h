#pragma once
// The stop-timing channel: a stop hands an observer down in the context, and the clean-up
// reports its own steps to it, including each stage of a clean-up script read back from the
// script's "ORMEL_STOP|<stage>|<state>|<ms>" lines on standard error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace ormel::service::network {

using StopTimingObserver = std::function<void(std::string_view stage, base::Duration d, const base::Error& err)>;

// A child context carrying obs (the only way an observer gets into a context).
base::Context WithStopTimingObserver(const base::Context& ctx, StopTimingObserver obs);
// The context with its observer wrapped so that calls run one at a time; ctx itself when it
// carries none.
base::Context serializedStopTimingObserver(const base::Context& ctx);
bool hasStopTimingObserver(const base::Context& ctx);
// Calls the context's observer synchronously; nothing without one.
void recordStopTiming(const base::Context& ctx, std::string_view stage, base::Duration d, const base::Error& err = {});

inline const base::Error ErrCleanupStageFailed = base::errors::New("cleanup stage failed");
inline const base::Error ErrCleanupStageIncomplete = base::errors::New("cleanup stage incomplete");

struct CleanupTimingMarker {
  std::string stage;  // "routes", "nrpt" or "dns"
  std::string state;  // "start", "ok" or "failed"
  int64_t ms = 0;
};

// The marker of one line (trimmed, exactly four fields, known stage and state, 0 to
// 86,400,000 ms), or nothing.
std::optional<CleanupTimingMarker> cleanupTimingMarker(std::string_view line);
// Standard error without its marker lines.
std::string withoutCleanupTimings(std::string_view std_err);
// Reports the stages the markers of one run show (only when ctx carries an observer).
void recordCleanupTimings(const base::Context& ctx, std::string_view std_err, base::Duration elapsed,
                          const base::Error& result);

}  // namespace ormel::service::network
