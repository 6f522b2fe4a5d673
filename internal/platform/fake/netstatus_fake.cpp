/*
 * Serves connectivity and adapter data set by the caller and keeps change callbacks that
 * FireChange runs on demand. State lives in a Shared block, which registrations reach through a
 * weak pointer. NotifyInterfaceChange adds a callback under a fresh id, and destroying the
 * returned registration removes it. Where both mutexes are needed, fire_mu is taken before mu;
 * keep that order, or a fire and a cancellation could deadlock.
 */
#include <map>

#include "internal/platform/netstatus.h"

namespace ormel::platform {

struct FakeNetworkStatusOS::Shared {
  mutable std::mutex mu;
  Connectivity connectivity;
  std::vector<NetworkAdapter> adapters;
  base::Error fail_connectivity, fail_adapters, fail_notify;
  size_t connectivity_queries = 0;
  uint64_t next_id = 0;
  // Keyed by increasing id, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  // Held while callbacks run, so that a cancelled registration never sees its callback later.
  std::mutex fire_mu;
};

std::shared_ptr<FakeNetworkStatusOS::Shared> FakeNetworkStatusOS::makeShared() { return std::make_shared<Shared>(); }

namespace {

class fakeRegistration final : public ChangeRegistration {
 public:
  fakeRegistration(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~fakeRegistration() override { cancel_(); }

 private:
  std::function<void()> cancel_;
};

}  // namespace

void FakeNetworkStatusOS::SetConnectivity(Connectivity c) {
  std::lock_guard lock(s_->mu);
  s_->connectivity = c;
}

void FakeNetworkStatusOS::SetAdapters(std::vector<NetworkAdapter> a) {
  std::lock_guard lock(s_->mu);
  s_->adapters = std::move(a);
}

void FakeNetworkStatusOS::FailConnectivity(base::Error err) {
  std::lock_guard lock(s_->mu);
  s_->fail_connectivity = std::move(err);
}

void FakeNetworkStatusOS::FailAdapters(base::Error err) {
  std::lock_guard lock(s_->mu);
  s_->fail_adapters = std::move(err);
}

void FakeNetworkStatusOS::FailNotify(base::Error err) {
  std::lock_guard lock(s_->mu);
  s_->fail_notify = std::move(err);
}

// Callbacks run on the calling thread. One must not destroy a registration or call FireChange
// itself, because fire_mu is not recursive.
void FakeNetworkStatusOS::FireChange() {
  std::lock_guard fire(s_->fire_mu);
  std::vector<std::function<void()>> fns;
  {
    // The callbacks are copied so that mu is free while they run, which lets them query this
    // object or register again. A callback added during a fire waits for the next one.
    std::lock_guard lock(s_->mu);
    for (auto& [id, fn] : s_->callbacks) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

size_t FakeNetworkStatusOS::Registrations() const {
  std::lock_guard lock(s_->mu);
  return s_->callbacks.size();
}

size_t FakeNetworkStatusOS::ConnectivityQueries() const {
  std::lock_guard lock(s_->mu);
  return s_->connectivity_queries;
}

base::Result<Connectivity> FakeNetworkStatusOS::QueryConnectivity() {
  std::lock_guard lock(s_->mu);
  // Counted before the failure check, so failed queries are included.
  s_->connectivity_queries++;
  if (s_->fail_connectivity) return base::Fail(s_->fail_connectivity);
  return s_->connectivity;
}

base::Result<std::vector<NetworkAdapter>> FakeNetworkStatusOS::QueryAdapters() {
  std::lock_guard lock(s_->mu);
  if (s_->fail_adapters) return base::Fail(s_->fail_adapters);
  return s_->adapters;
}

base::Result<std::unique_ptr<ChangeRegistration>> FakeNetworkStatusOS::NotifyInterfaceChange(
    std::function<void()> on_change) {
  std::lock_guard lock(s_->mu);
  if (s_->fail_notify) return base::Fail(s_->fail_notify);
  uint64_t id = ++s_->next_id;
  s_->callbacks[id] = std::move(on_change);
  // A weak pointer lets a registration outlive the fake: its cancellation then finds nothing to
  // lock and returns.
  std::weak_ptr<Shared> weak = s_;
  return std::unique_ptr<ChangeRegistration>(std::make_unique<fakeRegistration>([weak, id] {
    auto s = weak.lock();
    if (!s) return;
    // Waits for a fire in progress on another thread, so once the registration is destroyed its
    // callback is no longer running. The pointer s is declared before the guards and therefore
    // keeps both mutexes alive until they are unlocked.
    std::lock_guard fire(s->fire_mu);
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id);
  }));
}

}  // namespace ormel::platform
