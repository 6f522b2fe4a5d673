/*
 * Stands in for the system's elevation without starting a process; one mutex guards the settings
 * and the record.
 */
#include "internal/platform/elevation.h"

namespace ormel::platform {

base::Result<int> FakeElevation::Start(const base::Context& ctx, const ElevatedStart& s) {
  std::lock_guard lk(mu_);
  // Recorded before either failure check, so refused and cancelled starts appear too. Passing true
  // for root keeps pkexec out of the record.
  starts_.push_back(ElevatedArgv(s, true));
  if (refuse_) return base::Fail(refuse_);
  if (base::Error e = ctx.Err()) return base::Fail(e);
  return s.wait ? code_ : 0;
}

void FakeElevation::SetExitCode(int code) {
  std::lock_guard lk(mu_);
  code_ = code;
}

void FakeElevation::Refuse(base::Error err) {
  std::lock_guard lk(mu_);
  refuse_ = std::move(err);
}

std::vector<std::vector<std::string>> FakeElevation::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

}  // namespace ormel::platform
