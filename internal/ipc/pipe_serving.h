#pragma once
// What served pipe connections run on: the server's event loop with its threads, the
// registry of open connections, and the counters. Internal to the pipe server and the line
// server.
//
// Handler calls run on the loop thread that read their line, which writes the answer itself,
// and the loop is told it has one thread (no wake of a second one per event): a request costs
// no hand-over between threads. A call may block for seconds (a stop waits for its clean-up),
// so no connection may wait long for another's call: a watchdog notices a call that has
// outlived a tick while no other call began, and gets a loop thread going beside it (waking
// an idle one, or starting one). Threads left idle beyond a few leave again, so a connection
// that sends nothing holds no thread, and the watchdog parks while no call runs.
//
// A call's context must end when its client leaves, which takes a watch on the client's
// socket. Most calls answer in microseconds, long before a leaving client could matter, so the
// watchdog arms a call's watch only once the call has outlived a tick: a quick answer costs no
// change of the loop's epoll set.

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/ipc/named_pipe_server.h"

namespace ormel::ipc {

class PipeServing {
 public:
  static constexpr std::chrono::milliseconds kWatchTick{10};
  static constexpr int kParkAfterTicks = 100;

  explicit PipeServing(PipeServerStats* stats, size_t max_idle = 4) : stats(stats), maxIdle_(max_idle) {}
  ~PipeServing() {
    stopWatch();
    threads_.Close();
  }

  // Runs the loop on this thread until it runs out of work, then waits for its other threads.
  void Run() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    watchdog_ = std::thread([this] { watch(); });
    loop(false);
    threads_.Close();
    stopWatch();
  }

  // What the watchdog arms for a call that runs long: from the watchdog's thread, between the
  // call's EnterCall and LeaveCall and never after.
  class CallWatch {
   public:
    virtual void ArmWatch() = 0;

   protected:
    ~CallWatch() = default;
  };

  // Around a handler call on a loop thread.
  void EnterCall(CallWatch* watch) {
    std::lock_guard lk(mu_);
    --free_;
    ++calls_;
    ++callSeq_;
    running_.push_back({watch, tick_, false});
    if (parked_) {
      parked_ = false;
      watchCv_.notify_one();
    }
  }
  void LeaveCall(CallWatch* watch) {
    std::lock_guard lk(mu_);
    ++free_;
    --calls_;
    auto it = std::find_if(running_.begin(), running_.end(), [watch](const Running& r) { return r.watch == watch; });
    if (it != running_.end()) {
      *it = running_.back();
      running_.pop_back();
    }
  }
  // The connections being served, each by the function that closes it (posted to its own
  // strand by the caller's choice). 0 once CloseAll has run: then why tells the connection
  // why it must close at once.
  uint64_t Track(std::function<void(base::Error)> close, base::Error& why) {
    std::lock_guard lk(mu_);
    if (closing_) {
      why = closeWhy_;
      return 0;
    }
    live_.emplace(++next_, std::move(close));
    return next_;
  }
  void Untrack(uint64_t id) {
    std::lock_guard lk(mu_);
    live_.erase(id);
  }
  // Closes every connection, and those that come after.
  void CloseAll(const base::Error& why) {
    std::map<uint64_t, std::function<void(base::Error)>> live;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      closeWhy_ = why;
      live.swap(live_);
    }
    for (auto& [id, close] : live) close(why);
  }

  // One thread's worth of locking hints: events complete on the thread that waited for them.
  asio::io_context io{1};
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

  void watch() {
    std::unique_lock lk(mu_);
    uint64_t seenSeq = callSeq_;
    bool helped = false;
    int quietTicks = 0;
    while (true) {
      watchCv_.wait_for(lk, kWatchTick, [this] { return watchStop_; });
      if (watchStop_) return;
      ++tick_;
      for (Running& r : running_) {
        if (!r.armed && r.tick < tick_) {
          r.armed = true;
          r.watch->ArmWatch();
        }
      }
      if (callSeq_ != seenSeq) {
        // Calls still begin, so some thread still serves the loop.
        seenSeq = callSeq_;
        helped = false;
        quietTicks = 0;
        continue;
      }
      if (calls_ == 0) {
        if (++quietTicks < kParkAfterTicks) continue;
        parked_ = true;
        watchCv_.wait(lk, [this] { return watchStop_ || !parked_; });
        if (watchStop_) return;
        quietTicks = 0;
        continue;
      }
      // A call has outlived a tick and none began since: the loop may have no thread left.
      if (helped) continue;
      helped = true;
      if (free_ > 0) {
        // An idle loop thread waits to be woken; work posted from outside the loop wakes it.
        asio::post(io, [] {});
      } else if (threads_.Go([this] { loop(true); })) {
        ++free_;
      }
    }
  }

  void stopWatch() {
    {
      std::lock_guard lk(mu_);
      watchStop_ = true;
    }
    watchCv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  const size_t maxIdle_;
  std::mutex mu_;
  std::condition_variable watchCv_;
  size_t free_ = 0;   // loop threads not in a handler call
  size_t calls_ = 0;  // handler calls running
  uint64_t callSeq_ = 0;
  bool parked_ = false;
  struct Running {
    CallWatch* watch;
    uint64_t tick;  // tick_ when the call began
    bool armed;
  };
  std::vector<Running> running_;  // calls in progress
  uint64_t tick_ = 0;
  bool watchStop_ = false;
  std::thread watchdog_;
  std::map<uint64_t, std::function<void(base::Error)>> live_;
  uint64_t next_ = 0;
  bool closing_ = false;
  base::Error closeWhy_;
  base::TaskGroup threads_;
};

}  // namespace ormel::ipc
