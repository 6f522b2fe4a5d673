#include "internal/ipc/handler_pool.h"

namespace ormel::ipc {

bool HandlerPool::Run(std::function<void()> work, std::function<void()> then) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    jobs_.push_back(Job{std::move(work), std::move(then)});
    // Each idle thread takes one job; only jobs beyond them need a thread of their own.
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
      return true;
    }
    ++threads_;
  }
  if (tasks_.Go([this] { worker(); })) return true;
  std::lock_guard lk(mu_);
  --threads_;
  // A running thread takes the job once its own ends: late, but not lost.
  if (threads_ > 0) return true;
  // No thread at all: every queued job belongs to a call that is failing like this one.
  jobs_.pop_back();
  return false;
}

void HandlerPool::worker() {
  std::unique_lock lk(mu_);
  while (true) {
    while (jobs_.empty() && !closed_) {
      ++idle_;
      cv_.wait(lk);
      --idle_;
    }
    if (jobs_.empty()) break;  // closed and drained
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job.work();
    job.work = nullptr;
    if (job.then) {
      {
        std::lock_guard free(mu_);
        ++idle_;
      }
      job.then();
      job.then = nullptr;  // what it holds is released outside the lock
      lk.lock();
      --idle_;
    } else {
      lk.lock();
    }
    if (idle_ >= maxIdle_ && jobs_.empty()) break;
  }
  --threads_;
}

void HandlerPool::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  tasks_.Close();
}

size_t HandlerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

}  // namespace ormel::ipc
