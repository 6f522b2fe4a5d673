/*
 * Each App operation here forwards to a callable held in seams_, and answers notAvailable with the
 * operation's own name when that callable is unset.
 */
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"

namespace ormel::desktop {

base::Error App::RetryLadderNow(const base::Context& ctx) {
  if (!seams_.retryLadderNow) return notAvailable("RetryLadderNow");
  return seams_.retryLadderNow(ctx);
}

base::Result<base::OrderedJson> App::GetRecoveryStatus(const base::Context& ctx) {
  if (!seams_.recoveryStatus) return base::Fail(notAvailable("GetRecoveryStatus"));
  return seams_.recoveryStatus(ctx);
}

base::Error App::MarkStabilityHintTapped(const base::Context& ctx) {
  if (!seams_.markStabilityHintTapped) return notAvailable("MarkStabilityHintTapped");
  // This hook's outcome is not looked at, so the empty error below says only that it was called.
  seams_.markStabilityHintTapped(ctx);
  return {};
}

base::Result<base::OrderedJson> App::SwitchBlockedLine(const base::Context& ctx) {
  if (!seams_.switchBlockedLine) return base::Fail(notAvailable("SwitchBlockedLine"));
  return seams_.switchBlockedLine(ctx);
}

}  // namespace ormel::desktop
