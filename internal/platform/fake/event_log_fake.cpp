/*
 * Keeps events and source names in memory under one mutex, so tests can read back what was
 * reported. The readers return copies, which later reports do not change.
 */
#include <algorithm>

#include "internal/platform/event_log.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {

base::Error FakeEventLog::Report(std::string_view source, EventType type, uint32_t id, std::string_view message) {
  std::lock_guard l(mu_);
  // A failing report leaves no event behind; registration does not consult this switch.
  if (fail_) return fail_;
  events_.push_back({std::string(source), type, id, std::string(message)});
  return {};
}

base::Error FakeEventLog::RegisterSource(std::string_view source, std::string_view, const std::vector<EventType>&) {
  std::lock_guard l(mu_);
  // A second registration of the same name fails and leaves the list as it was.
  if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return WinErrorOf(kErrorServiceExists);
  sources_.emplace_back(source);
  return {};
}

std::vector<FakeEventLog::Event> FakeEventLog::Events() const {
  std::lock_guard l(mu_);
  return events_;
}

std::vector<std::string> FakeEventLog::Sources() const {
  std::lock_guard l(mu_);
  return sources_;
}

void FakeEventLog::Fail(base::Error err) {
  std::lock_guard l(mu_);
  fail_ = std::move(err);
}

}  // namespace ormel::platform
