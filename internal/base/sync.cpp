#include "internal/base/sync.h"

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>

namespace ormel::base {

// compare_exchange_strong, never the weak form: a spurious failure would report "held".
bool TryLock::TryAcquire() {
  bool expected = false;
  return held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

void TryLock::Release() { held_.store(false, std::memory_order_release); }

bool TryLock::Held() const { return held_.load(std::memory_order_acquire); }

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> fired{false};
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> subs;  // by id: callbacks run in subscription order
};

namespace {
// Far enough to mean "never", near enough that steady_clock arithmetic cannot overflow.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);
}  // namespace

Signal::Signal() : s_(std::make_shared<State>()) {}

bool Signal::Fire() const {
  // Our own reference: a woken waiter may destroy the object this Signal lives in.
  const std::shared_ptr<State> s = s_;
  std::map<uint64_t, std::function<void()>> subs;
  {
    std::lock_guard lk(s->mu);
    if (s->fired.load(std::memory_order_relaxed)) return false;
    s->fired.store(true, std::memory_order_release);
    subs.swap(s->subs);
  }
  s->cv.notify_all();
  // Every callback runs even when one throws; the first exception is passed on afterwards.
  std::exception_ptr first;
  for (auto& [id, fn] : subs) {
    try {
      fn();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  return true;
}

bool Signal::Fired() const { return s_->fired.load(std::memory_order_acquire); }

void Signal::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->fired.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  if (Fired()) return true;
  if (timeout <= std::chrono::nanoseconds::zero()) return false;
  auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kLongestWait);
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, deadline, [&] { return s_->fired.load(std::memory_order_relaxed); });
}

uint64_t Signal::Subscribe(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->fired.load(std::memory_order_relaxed)) {
      uint64_t id = s_->next_id++;
      s_->subs.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Signal::Unsubscribe(uint64_t id) const {
  if (id == 0) return false;
  std::lock_guard lk(s_->mu);
  return s_->subs.erase(id) > 0;
}

size_t Signal::Subscribers() const {
  std::lock_guard lk(s_->mu);
  return s_->subs.size();
}

size_t Signal::WaitAny(const std::vector<Signal>& signals) {
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].Fired()) return i;
  }
  if (signals.empty()) return 0;

  // Shared with the callbacks: one may still be running on a firing thread after we return.
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woke = false;
  };
  auto w = std::make_shared<Waker>();
  std::vector<uint64_t> ids(signals.size());
  for (size_t i = 0; i < signals.size(); ++i) {
    ids[i] = signals[i].Subscribe([w] {
      std::lock_guard lk(w->mu);
      w->woke = true;
      w->cv.notify_all();
    });
  }
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->woke; });
  }
  for (size_t i = 0; i < signals.size(); ++i) signals[i].Unsubscribe(ids[i]);
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].Fired()) return i;
  }
  return 0;  // unreachable: a callback ran, so its signal fired
}

RearmableSignal::RearmableSignal() = default;

bool RearmableSignal::Fire() {
  Signal s;
  {
    std::lock_guard lk(mu_);
    s = cur_;
  }
  // Outside the lock: callbacks may look at Current() or Rearm.
  return s.Fire();
}

void RearmableSignal::Rearm() {
  std::lock_guard lk(mu_);
  if (cur_.Fired()) cur_ = Signal();
}

Signal RearmableSignal::Current() const {
  std::lock_guard lk(mu_);
  return cur_;
}

bool RearmableSignal::Fired() const {
  std::lock_guard lk(mu_);
  return cur_.Fired();
}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++running_;
  try {
    // The thread cannot reach finishTask before we release mu_, so it is in threads_ by then.
    threads_.emplace_back([this, fn = std::move(fn)]() mutable {
      struct Finish {
        TaskGroup* g;
        ~Finish() { g->finishTask(); }
      } finish{this};
      fn();
      fn = nullptr;  // release what the task captured before the group sees it finished
    });
  } catch (const std::system_error&) {
    --running_;
    cv_.notify_all();
    return false;
  }
  return true;
}

// Runs last on a task's thread: joins the tasks that finished before it and leaves itself
// to be joined by the next one to finish (or by Wait).
void TaskGroup::finishTask() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;  // taken by Wait meanwhile
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
    finished_.assign(1, std::this_thread::get_id());
    --running_;
    // Under the lock: once it is released, Wait may return and the group be destroyed.
    cv_.notify_all();
  }
  for (auto& t : done) t.join();
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> all;
  {
    std::unique_lock lk(mu_);
    const bool member = std::any_of(threads_.begin(), threads_.end(),
                                    [&](const std::thread& t) { return t.get_id() == self; });
    cv_.wait(lk, [&] { return running_ == (member ? 1u : 0u); });
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->get_id() == self) {
        ++it;
        continue;
      }
      all.push_back(std::move(*it));
      it = threads_.erase(it);
    }
    std::erase_if(finished_, [&](std::thread::id id) { return id != self; });
  }
  for (auto& t : all) t.join();
}

void TaskGroup::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  Wait();
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace ormel::base
