#pragma once
// The threads that run handler calls for the pipe server. A call may block for seconds (a
// stop waits for its clean-up), so no call ever waits for another: with every thread busy a
// new one starts. Threads that finish are kept for the next calls, up to a few idle ones, so
// a steady stream of requests starts no thread at all, and a connection that sends nothing
// holds none.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "internal/base/sync.h"

namespace ormel::ipc {

class HandlerPool {
 public:
  // Idle threads kept beyond this many end at once.
  explicit HandlerPool(size_t max_idle = 4) : maxIdle_(max_idle) {}
  ~HandlerPool() { Close(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs work on a free thread, or a new one, then then (when given) on the same thread. The
  // thread counts as free again once work has returned, so a request that then's hand-off
  // lets in does not start a thread of its own. False (nothing run) once closed or when no
  // thread could be started.
  bool Run(std::function<void()> work, std::function<void()> then = nullptr);
  // Runs what was queued, then waits for every thread to end; later Runs are refused.
  void Close();

  // Threads started and not yet ended (running or idle).
  size_t Threads() const;

 private:
  void worker();

  const size_t maxIdle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Job {
    std::function<void()> work;
    std::function<void()> then;
  };
  std::deque<Job> jobs_;
  size_t idle_ = 0;  // waiting for a job, or about to take one
  size_t threads_ = 0;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

}  // namespace ormel::ipc
