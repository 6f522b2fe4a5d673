/*
 * Serves a region string that Set can replace and counts the UserRegion calls, both under one
 * mutex.
 */
#include "internal/platform/region.h"

namespace ormel::platform {

std::string FakeRegionSource::UserRegion() const {
  std::lock_guard lk(mu_);
  ++calls_;
  return region_;
}

void FakeRegionSource::Set(std::string region) {
  std::lock_guard lk(mu_);
  region_ = std::move(region);
}

int FakeRegionSource::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace ormel::platform
