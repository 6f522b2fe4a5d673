/*
 * Keeps one registered executable path in memory; while an error set by Fail is in place, Enable
 * and Disable return it and leave the registration unchanged.
 */
#include "internal/platform/login_item.h"

namespace ormel::platform {

base::Error FakeLoginItem::Enable(std::string_view executable) {
  std::lock_guard lk(mu_);
  if (fail_) return fail_;
  registered_ = std::string(executable);
  return {};
}

base::Error FakeLoginItem::Disable() {
  std::lock_guard lk(mu_);
  if (fail_) return fail_;
  registered_.reset();
  return {};
}

void FakeLoginItem::Fail(base::Error err) {
  std::lock_guard lk(mu_);
  fail_ = std::move(err);
}

std::optional<std::string> FakeLoginItem::Registered() const {
  std::lock_guard lk(mu_);
  return registered_;
}

}  // namespace ormel::platform
