/*
 * Simulates named mutexes inside one process. Handles created under the same name meet in one
 * entry of slots_, which holds the owner, its thread, the recursion depth and an abandoned mark.
 * Wait takes the slot, Release gives it back, and Close while owning leaves it abandoned. Hold,
 * Free and Abandon play the part of an outside owner. The mutex of FakeNamedMutexes guards all of
 * this, and handles keep a raw pointer to it, so that object must outlive them.
 */
#include "internal/base/context.h"
#include "internal/platform/named_mutex.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {

class fakeNamedMutex final : public NamedMutex {
 public:
  fakeNamedMutex(FakeNamedMutexes* owner, std::string name) : all_(owner), name_(std::move(name)) {}
  ~fakeNamedMutex() override { (void)Close(); }

  base::Result<WaitResult> Wait(base::Duration timeout) override {
    {
      std::lock_guard lock(all_->mu_);
      if (auto e = all_->enter("Wait")) return base::Fail(e);
      if (closed_) return base::Fail(WinErrorOf(6));
      auto& slot = all_->slots_[name_];
      // Recursion needs the same handle and the same thread. A second handle of the same name on
      // this thread takes the waiting path instead.
      if (slot.owner == this && slot.thread == std::this_thread::get_id()) {
        slot.depth++;
        return WaitResult::kSignaled;
      }
      if (slot.owner == nullptr) {
        // The mark is read before the slot is overwritten, so just the first new owner sees
        // kAbandoned; it owns the mutex all the same.
        const bool abandoned = slot.abandoned;
        slot = {this, std::this_thread::get_id(), 1, false};
        return abandoned ? WaitResult::kAbandoned : WaitResult::kSignaled;
      }
    }
    (void)all_->clock_->Sleep(base::Background(), timeout);
    // The sleep ran without the lock so that others could release the slot meanwhile. The slot is
    // looked at once, after the full timeout, so an earlier release is noticed only now.
    std::lock_guard lock(all_->mu_);
    auto& slot = all_->slots_[name_];
    if (slot.owner != nullptr) return WaitResult::kTimeout;
    const bool abandoned = slot.abandoned;
    slot = {this, std::this_thread::get_id(), 1, false};
    return abandoned ? WaitResult::kAbandoned : WaitResult::kSignaled;
  }

  base::Error Release() override {
    std::lock_guard lock(all_->mu_);
    if (auto e = all_->enter("Release")) return e;
    auto& slot = all_->slots_[name_];
    if (slot.owner != this || slot.thread != std::this_thread::get_id()) return WinErrorOf(kErrorNotOwner);
    // Three successful waits need three releases; the last one resets the slot and leaves no
    // abandoned mark.
    if (--slot.depth == 0) slot = {};
    return {};
  }

  base::Error Close() override {
    std::lock_guard lock(all_->mu_);
    if (closed_) return {};
    closed_ = true;
    auto& slot = all_->slots_[name_];
    // Closing while owning counts as abandonment at any depth, and also when it comes from the
    // destructor.
    if (slot.owner == this) slot = {nullptr, {}, 0, true};
    return {};
  }

 private:
  FakeNamedMutexes* all_;
  std::string name_;
  bool closed_ = false;
};

void FakeNamedMutexes::Fail(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  fail_[op] = std::move(err);
}

size_t FakeNamedMutexes::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Takes a free slot in the name of this object, an owner no handle can equal, so waits by handles
// time out and their Release fails until Free or Abandon.
bool FakeNamedMutexes::Hold(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[name];
  if (slot.owner != nullptr) return false;
  slot = {this, {}, 1, false};
  return true;
}

void FakeNamedMutexes::Free(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[name];
  if (slot.owner == this) slot = {};
}

void FakeNamedMutexes::Abandon(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[name];
  if (slot.owner == this) slot = {nullptr, {}, 0, true};
}

bool FakeNamedMutexes::Owned(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(name);
  return it != slots_.end() && it->second.owner != nullptr;
}

// Counts the call even when it is about to fail. The caller must hold mu_.
base::Error FakeNamedMutexes::enter(const std::string& op) {
  calls_[op]++;
  auto it = fail_.find(op);
  return it == fail_.end() ? base::Error() : it->second;
}

// Several handles may be created for one name, even while it is owned; ownership is settled in
// Wait.
base::Result<std::unique_ptr<NamedMutex>> FakeNamedMutexes::Create(std::string_view name, std::string_view sddl) {
  std::lock_guard lock(mu_);
  if (auto e = enter("Create")) return base::Fail(e);
  if (name.empty() || sddl.empty()) return base::Fail(WinErrorOf(kErrorInvalidParameter));
  return std::unique_ptr<NamedMutex>(std::make_unique<fakeNamedMutex>(this, std::string(name)));
}

}  // namespace ormel::platform
