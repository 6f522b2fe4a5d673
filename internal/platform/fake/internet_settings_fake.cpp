/*
 * Records each option passed to Notify, in call order, and returns the error last given to Fail;
 * failed notifications are recorded too.
 */
#include "internal/platform/internet_settings.h"

namespace ormel::platform {

base::Error FakeInternetOptions::Notify(uint32_t option) {
  std::lock_guard lk(mu_);
  notices_.push_back(option);
  return fail_;
}

void FakeInternetOptions::Fail(base::Error err) {
  std::lock_guard lk(mu_);
  fail_ = std::move(err);
}

std::vector<uint32_t> FakeInternetOptions::Notices() const {
  std::lock_guard lk(mu_);
  return notices_;
}

}  // namespace ormel::platform
