#pragma once
// What served pipe connections run on: the server's event loop with its threads, the
// registry of open connections, what each peer user holds, and the counters. Internal to the
// pipe server and the line server.
//
// Handler calls run on the loop thread that read their line, which writes the answer itself:
// a request costs no hand-over between threads. A few loop threads always serve the loop, so
// many clients asking at once are answered side by side. Work posted from a handler wakes
// another loop thread (the loop knows it has several), so nothing posted waits for a call to
// end. A call may block for seconds (a stop waits for its clean-up), so no connection may wait
// long for another's call: a watchdog notices a call that has outlived a tick while no other
// call began, and gets a loop thread going beside it (waking an idle one, or starting one).
// Threads left idle beyond a few leave again, each waking the loop as it goes so that work it
// queued last is taken up; a connection that sends nothing holds no thread, and the watchdog
// parks while no call runs.
//
// A call's context must end when its client leaves, which takes a watch on the client's
// socket. Most calls answer in microseconds, long before a leaving client could matter, so the
// watchdog arms a call's watch only once the call has outlived a tick: a quick answer costs no
// change of the loop's epoll set.
//
// Any local user may connect, so what one user's connections may hold is bounded: their
// number, and the bytes of unfinished lines buffered for them. The excess is refused; other
// users' connections never pay for it.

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

#include <sys/types.h>

#include "internal/base/sync.h"
#include "internal/ipc/named_pipe_server.h"

namespace ormel::ipc {

struct PipePeerLimits {
  size_t connections = SIZE_MAX;     // connections of one user at once
  size_t buffered_bytes = SIZE_MAX;  // bytes of unfinished lines held for one user
};

class PipeServing {
 public:
  static constexpr std::chrono::milliseconds kWatchTick{10};
  static constexpr int kParkAfterTicks = 100;

  // Loop threads that serve from the start and never leave: a few, and two even on one core,
  // so that a reply being written never waits for a call in progress to begin another.
  static size_t defaultThreads() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
  }

  explicit PipeServing(PipeServerStats* stats, PipePeerLimits limits = {}, size_t threads = defaultThreads(),
                       size_t max_idle = 4)
      : stats(stats), limits_(limits), threads_n_(std::max<size_t>(threads, 1)), maxIdle_(std::max(max_idle, threads)) {}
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
    for (size_t i = 1; i < threads_n_; ++i) {
      std::lock_guard lk(mu_);
      if (threads_.Go([this] { loop(false); })) ++free_;
    }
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

  // A peer user's new connection: false (nothing counted) when the user has as many as the
  // limit allows.
  bool AdmitPeer(uid_t uid) {
    std::lock_guard lk(mu_);
    PeerUse& u = peers_[uid];
    if (u.connections >= limits_.connections) {
      if (u.connections == 0) peers_.erase(uid);
      return false;
    }
    ++u.connections;
    return true;
  }
  // What a connection of the user buffers changed from before to now; false (nothing
  // counted) when the growth would take the user past the limit.
  bool ChargePeer(uid_t uid, size_t before, size_t now) {
    std::lock_guard lk(mu_);
    PeerUse& u = peers_[uid];
    if (now > before && u.bytes + (now - before) > limits_.buffered_bytes) return false;
    u.bytes = u.bytes + now - before;
    return true;
  }
  // A connection of the user that held `buffered` bytes is gone.
  void LeavePeer(uid_t uid, size_t buffered) {
    std::lock_guard lk(mu_);
    auto it = peers_.find(uid);
    if (it == peers_.end()) return;
    it->second.bytes -= std::min(buffered, it->second.bytes);
    if (it->second.connections > 0) --it->second.connections;
    if (it->second.connections == 0) peers_.erase(it);
  }

  // Several threads run the loop, so work posted from one wakes another.
  asio::io_context io;
  PipeServerStats* stats;  // null when nobody watches

 private:
  void loop(bool may_leave) {
    while (io.run_one() > 0) {
      if (!may_leave) continue;
      {
        std::lock_guard lk(mu_);
        if (free_ <= maxIdle_) continue;
        --free_;
      }
      // What this thread queued last for the loop is not lost with it: posted from outside
      // the loop, this wakes a thread that takes it up.
      asio::post(io, [] {});
      return;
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

  struct PeerUse {
    size_t connections = 0;
    size_t bytes = 0;
  };

  const PipePeerLimits limits_;
  const size_t threads_n_;
  const size_t maxIdle_;
  std::mutex mu_;
  std::map<uid_t, PeerUse> peers_;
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
