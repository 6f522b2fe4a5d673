/*
 * Appends opened URLs and revealed paths to separate lists instead of launching anything. While an
 * error set by Fail is in place, both calls return it before recording, so the lists hold
 * successful requests only.
 */
#include <string>

#include "internal/platform/opener.h"

namespace ormel::platform {

base::Error FakeOpener::OpenURL(std::string_view url) {
  std::lock_guard lk(mu_);
  if (fail_) return fail_;
  urls_.emplace_back(url);
  return {};
}

base::Error FakeOpener::RevealPath(std::string_view path) {
  std::lock_guard lk(mu_);
  if (fail_) return fail_;
  paths_.emplace_back(path);
  return {};
}

void FakeOpener::Fail(base::Error err) {
  std::lock_guard lk(mu_);
  fail_ = std::move(err);
}

std::vector<std::string> FakeOpener::URLs() const {
  std::lock_guard lk(mu_);
  return urls_;
}

std::vector<std::string> FakeOpener::Paths() const {
  std::lock_guard lk(mu_);
  return paths_;
}

}  // namespace ormel::platform
