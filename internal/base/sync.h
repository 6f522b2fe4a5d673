#pragma once
// Concurrency primitives: a compare-and-swap try-lock, completion signals and a task group.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ormel::base {

// A lock whose TryLock never fails spuriously: it fails only when the lock is held.
class TryLock {
 public:
  bool TryAcquire();
  void Release();
  bool Held() const;

 private:
  std::atomic<bool> held_{false};
};

// Releases a TryLock acquired by TryAcquire when it goes out of scope.
class TryLockGuard {
 public:
  explicit TryLockGuard(TryLock& l) : l_(&l), owns_(l.TryAcquire()) {}
  ~TryLockGuard() {
    if (owns_) l_->Release();
  }
  TryLockGuard(const TryLockGuard&) = delete;
  TryLockGuard& operator=(const TryLockGuard&) = delete;
  bool Owns() const { return owns_; }

 private:
  TryLock* l_;
  bool owns_;
};

// A one-shot completion signal. Copies share the same state. Waitable with other signals.
class Signal {
 public:
  Signal();
  // Fires the signal; true when this call fired it, false when it was already fired.
  bool Fire() const;
  bool Fired() const;
  // Blocks until fired.
  void Wait() const;
  // Blocks until fired or the real-time timeout passes; true when fired. For short waits
  // inside primitives only: feature code waits on contexts and clocks.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Runs fn once when the signal fires, on the thread that fires it (at once, on this
  // thread, when already fired; the id is 0 then). Keep fn short and free of locks the
  // firing thread may hold. The returned id removes the callback with Unsubscribe.
  uint64_t Subscribe(std::function<void()> fn) const;
  // True when the callback was removed before running.
  bool Unsubscribe(uint64_t id) const;
  // Callbacks waiting for the signal now.
  size_t Subscribers() const;

  // Index of the first fired signal among them (lowest index when several have fired),
  // blocking until one fires. An empty list returns 0 at once.
  static size_t WaitAny(const std::vector<Signal>& signals);

  friend bool operator==(const Signal& a, const Signal& b) { return a.s_ == b.s_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A re-armable completion signal: Fire completes the current round; Rearm starts a new one
// (a no-op while the current round has not fired, so its waiters are not orphaned).
class RearmableSignal {
 public:
  RearmableSignal();
  bool Fire();
  void Rearm();
  // The signal of the current round.
  Signal Current() const;
  bool Fired() const;

 private:
  mutable std::mutex mu_;
  Signal cur_;
};

// Owns background work: Go starts a thread, Wait joins every thread started so far.
// No detached threads: the destructor waits. Finished threads are joined as others finish,
// so a long-lived group holds no more than its running tasks (plus the last finished one).
// Wait and Close may be called from one of the group's own tasks (they then wait for the
// others); destroying the group from one of its tasks is not allowed.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // False (and fn not run) once Close has been called, or when no thread could be started.
  bool Go(std::function<void()> fn);
  // Refuses new tasks and waits for the running ones.
  void Close();
  // Waits until no task runs (tasks started meanwhile included) and joins them.
  void Wait();
  size_t Running() const;

 private:
  void finishTask();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  size_t running_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// A shared_ptr that threads read and replace at once. std::atomic<std::shared_ptr> in this
// toolchain's library releases its internal lock with relaxed order after a load, so a
// load and a later store race in the memory model (and ThreadSanitizer reports it); a
// mutex held only to copy the pointer costs about the same.
template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> v) : v_(std::move(v)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void store(std::shared_ptr<T> v) {
    // The old value is released outside the lock: its destructor may be long or re-enter.
    std::shared_ptr<T> old = exchange(std::move(v));
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    v_.swap(v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace ormel::base
