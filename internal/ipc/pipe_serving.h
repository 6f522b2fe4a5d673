#pragma once
// What served pipe connections run on: the server's event loop with its threads, the
// registry of open connections, and the counters. Internal to the pipe server and the line
// server.
//
// Handler calls run on the loop thread that read their line, which writes the answer itself:
// a request costs no hand-over between threads. A call may block for seconds (a stop waits for
// its clean-up), so no connection may wait for another's call: whenever a call would leave no
// thread waiting on the loop, one more joins it first. Threads left idle beyond a few leave
// again, so a connection that sends nothing holds no thread.

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "internal/base/sync.h"
#include "internal/ipc/named_pipe_server.h"

namespace ormel::ipc {

class PipeServing {
 public:
  explicit PipeServing(PipeServerStats* stats, size_t max_idle = 4) : stats(stats), maxIdle_(max_idle) {}
  ~PipeServing() { threads_.Close(); }

  // Runs the loop on this thread until it runs out of work, then waits for its other threads.
  void Run() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    loop(false);
    threads_.Close();
  }

  // Around a handler call on a loop thread.
  void EnterCall() {
    std::lock_guard lk(mu_);
    if (--free_ > 0) return;
    ++free_;
    // Without a thread no other connection is served until the call ends; it still runs.
    if (!threads_.Go([this] { loop(true); })) --free_;
  }
  void LeaveCall() {
    std::lock_guard lk(mu_);
    ++free_;
  }
  // The connections being served, each by the function that closes it (posted to its own
  // strand by the caller's choice).
  uint64_t Track(std::function<void(base::Error)> close) {
    std::lock_guard lk(mu_);
    live_.emplace(++next_, std::move(close));
    return next_;
  }
  void Untrack(uint64_t id) {
    std::lock_guard lk(mu_);
    live_.erase(id);
  }
  void CloseAll(const base::Error& why) {
    std::map<uint64_t, std::function<void(base::Error)>> live;
    {
      std::lock_guard lk(mu_);
      live.swap(live_);
    }
    for (auto& [id, close] : live) close(why);
  }

  asio::io_context io;
  PipeServerStats* stats;  // null when nobody watches

 private:
  void loop(bool may_leave) {
    while (io.run_one() > 0) {
      if (!may_leave) continue;
      std::lock_guard lk(mu_);
      if (free_ > maxIdle_) {
        --free_;
        return;
      }
    }
    std::lock_guard lk(mu_);
    --free_;
  }

  const size_t maxIdle_;
  std::mutex mu_;
  size_t free_ = 0;  // loop threads not in a handler call
  std::map<uint64_t, std::function<void(base::Error)>> live_;
  uint64_t next_ = 0;
  base::TaskGroup threads_;
};

}  // namespace ormel::ipc
