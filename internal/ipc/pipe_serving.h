#pragma once
// What served pipe connections run on: the server's event loops with their threads, the
// registry of open connections, what each peer user holds, and the counters. Internal to the
// pipe server and the line server.
//
// The server runs a few event loops ("shards"), each with a thread of its own and each
// connection on one of them, so answers on different connections are read and written side by
// side without a hand-over between threads: one loop run by several threads spends the time
// of a request waking another thread. Handler calls run on the loop thread that read their
// line, which writes the answer itself. A new connection's first request is answered by the
// thread that accepted it, unless more clients wait to be accepted; then the connection stays on
// a shard whose thread is not in a call, so a quick call queues behind a blocked one only when
// every shard is blocked.
// A call may block for seconds (a stop waits for its clean-up), so no connection may wait long
// for another's call: a watchdog notices a call that has outlived a tick while no other call
// began on its shard, and gets a thread going on that shard beside it (waking an idle one, or
// starting one). Work posted from a handler wakes another thread of the shard (each loop knows
// it may have several), so nothing posted waits for a call to end. Threads beyond the shard's
// own leave it again once idle, each waking its loop as it goes so that work it queued last is
// taken up, and wait in a pool common to the shards, from which the watchdog lends them to the
// next blocked shard; one unused for a second leaves. A connection that sends nothing holds no
// thread, and the watchdog parks while no call runs.
//
// A call's context must end when its client leaves, which takes a watch on the client's
// socket. Most calls answer in microseconds, long before a leaving client could matter, so the
// watchdog arms a call's watch only once the call has outlived a tick: a quick answer costs no
// watch.
//
// Any local user may connect, so what one user's connections may hold is bounded: their
// number, and the bytes of unfinished lines buffered for them. The excess is refused; other
// users' connections never pay for it.

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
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

  // Shards, each with a thread that serves from the start and never leaves: one per core up to
  // 16, and two even on one core, so that a reply being written never waits for a call in
  // progress to begin another. Fewer loops than busy clients put two clients' requests in one
  // queue, each waiting for the other's answer: at 16 clients asking at once, 8 loops served
  // them at half the rate of 16, while an idle loop costs only its thread.
  static size_t defaultThreads() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16);
  }

  // What the watchdog arms for a call that runs long: from the watchdog's thread, between the
  // call's EnterCall and LeaveCall and never after.
  class CallWatch {
   public:
    virtual void ArmWatch() = 0;

   protected:
    ~CallWatch() = default;
  };

  // One of the server's event loops, with the account of its threads.
  class Shard {
   public:
    asio::io_context io;

   private:
    friend class PipeServing;
    Shard() : keep_(asio::make_work_guard(io)) {}
    // Whether a call running now began before tick.
    bool stalledSince(uint64_t tick) {
      std::lock_guard lk(mu_);
      return std::ranges::any_of(running_, [tick](const Running& r) { return r.tick < tick; });
    }
    struct Running {
      CallWatch* watch;
      uint64_t tick;  // the watchdog's tick when the call began
      bool armed;
    };
    // The loop runs while the server serves, though no connection of the shard is open.
    asio::executor_work_guard<asio::io_context::executor_type> keep_;
    std::mutex mu_;
    size_t free_ = 0;                 // loop threads not in a handler call
    std::atomic<bool> started_{false};  // it has a thread of its own
    std::atomic<bool> busy_{false};   // no thread free: a new connection looks elsewhere first
    std::atomic<size_t> conns_{0};    // connections served here
    size_t calls_ = 0;                // handler calls running
    uint64_t callSeq_ = 0;
    std::vector<Running> running_;    // calls in progress
    uint64_t seenSeq_ = 0;            // the watchdog's: callSeq_ at its last tick
    bool helped_ = false;             // the watchdog's: a thread was got going for this stall
  };

  explicit PipeServing(PipeServerStats* stats, PipePeerLimits limits = {}, size_t threads = defaultThreads(),
                       size_t max_idle = 4)
      : stats(stats), limits_(limits) {
    threads = std::max<size_t>(threads, 1);
    // The idle threads the server keeps, spread over the shards: at least each shard's own.
    maxIdle_ = (std::max(max_idle, threads) + threads - 1) / threads;
    maxPool_ = max_idle;
    for (size_t i = 0; i < threads; ++i) shards_.emplace_back(new Shard);
  }
  ~PipeServing() {
    stopWatch();
    threads_.Close();
  }

  // Runs the first shard's loop on this thread until the server has stopped and its loop ran
  // out of work, then waits for the other shards' threads.
  void Run() {
    {
      std::lock_guard lk(shards_[0]->mu_);
      ++shards_[0]->free_;
      shards_[0]->started_ = true;
    }
    watchdog_ = std::thread([this] { watch(); });
    for (size_t i = 1; i < shards_.size(); ++i) {
      Shard& s = *shards_[i];
      std::lock_guard lk(s.mu_);
      // A shard left without a thread gets no connection.
      if (threads_.Go([this, &s] { loop(s, false); })) {
        ++s.free_;
        s.started_ = true;
      }
    }
    loop(*shards_[0], false);
    {
      std::lock_guard lk(poolMu_);
      poolStop_ = true;
    }
    poolCv_.notify_all();
    threads_.Close();
    stopWatch();
  }

  // The loop of the listener and of what stops the server, and its shard.
  asio::io_context& io() { return shards_[0]->io; }
  Shard& Accepting() { return *shards_[0]; }

  // The shard a new connection runs on, from a loop thread: one with no call that began
  // before the watchdog's current tick, holding the fewest connections, with a thread free if
  // that leaves a choice, the next in turn among equals. Under load every loop is in a call now and
  // then; a choice by that moment alone piles the connections onto the accepting loop, whose
  // thread is never in a call while it accepts, and its clients then wait for each other.
  Shard& Next() {
    const size_t n = shards_.size();
    const size_t first = nextShard_.fetch_add(1, std::memory_order_relaxed) % n;
    const uint64_t tick = tick_.load(std::memory_order_relaxed);
    Shard* best = nullptr;
    std::tuple<bool, size_t, bool> bestKey;
    for (size_t k = 0; k < n; ++k) {
      Shard& s = *shards_[(first + k) % n];
      if (!s.started_) continue;
      const bool busy = s.busy_.load(std::memory_order_relaxed);
      const std::tuple<bool, size_t, bool> key{busy && s.stalledSince(tick), s.conns_.load(std::memory_order_relaxed),
                                               busy};
      if (best == nullptr || key < bestKey) {
        best = &s;
        bestKey = key;
      }
    }
    return best != nullptr ? *best : *shards_[0];
  }

  // A connection is served on the shard from Next until it closes.
  static void Join(Shard& s) { s.conns_.fetch_add(1, std::memory_order_relaxed); }
  static void Leave(Shard& s) { s.conns_.fetch_sub(1, std::memory_order_relaxed); }

  // Around a handler call on a loop thread of the shard.
  void EnterCall(Shard& s, CallWatch* watch) {
    {
      std::lock_guard lk(s.mu_);
      if (--s.free_ == 0) s.busy_.store(true, std::memory_order_relaxed);
      ++s.calls_;
      ++s.callSeq_;
      s.running_.push_back({watch, tick_.load(std::memory_order_relaxed), false});
    }
    // Read after the call is counted: either the watchdog, deciding to park, sees the call,
    // or this sees it parked.
    if (parked_.load()) {
      std::lock_guard lk(mu_);
      parked_.store(false);
      watchCv_.notify_one();
    }
  }
  void LeaveCall(Shard& s, CallWatch* watch) {
    std::lock_guard lk(s.mu_);
    if (s.free_++ == 0) s.busy_.store(false, std::memory_order_relaxed);
    --s.calls_;
    auto it = std::find_if(s.running_.begin(), s.running_.end(),
                           [watch](const Shard::Running& r) { return r.watch == watch; });
    if (it != s.running_.end()) {
      *it = s.running_.back();
      s.running_.pop_back();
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
  // Whether CloseAll has run; then why tells a new connection why it must close at once.
  bool Closing(base::Error& why) {
    std::lock_guard lk(mu_);
    if (closing_) why = closeWhy_;
    return closing_;
  }
  void Untrack(uint64_t id) {
    std::lock_guard lk(mu_);
    live_.erase(id);
  }
  // Closes every connection, and those that come after; the shards' loops end once what
  // they still hold is done.
  void CloseAll(const base::Error& why) {
    std::map<uint64_t, std::function<void(base::Error)>> live;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      closeWhy_ = why;
      live.swap(live_);
    }
    for (auto& [id, close] : live) close(why);
    for (auto& s : shards_) s->keep_.reset();
  }

  // What one peer user holds: its connections (counted under the server's lock) and the bytes
  // buffered for them (charged without it, as they change with every request).
  struct PeerUse {
    size_t connections = 0;
    std::atomic<size_t> bytes{0};
  };
  // A peer user's new connection: null (nothing counted) when the user has as many as the
  // limit allows.
  std::shared_ptr<PeerUse> AdmitPeer(uid_t uid) {
    std::lock_guard lk(peersMu_);
    auto& u = peers_[uid];
    if (!u) u = std::make_shared<PeerUse>();
    if (u->connections >= limits_.connections) {
      if (u->connections == 0) peers_.erase(uid);
      return nullptr;
    }
    ++u->connections;
    return u;
  }
  // What a connection of the user buffers changed from before to now; false (nothing
  // counted) when the growth would take the user past the limit.
  bool ChargePeer(PeerUse& u, size_t before, size_t now) {
    if (now <= before) {
      u.bytes.fetch_sub(before - now, std::memory_order_relaxed);
      return true;
    }
    const size_t more = now - before;
    size_t held = u.bytes.load(std::memory_order_relaxed);
    do {
      if (held + more > limits_.buffered_bytes) return false;
    } while (!u.bytes.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
    return true;
  }
  // A connection of the user that held `buffered` bytes is gone.
  void LeavePeer(uid_t uid, PeerUse& u, size_t buffered) {
    ChargePeer(u, buffered, 0);
    std::lock_guard lk(peersMu_);
    if (u.connections > 0) --u.connections;
    auto it = peers_.find(uid);
    if (u.connections == 0 && it != peers_.end() && it->second.get() == &u) peers_.erase(it);
  }

  PipeServerStats* stats;  // null when nobody watches

 private:
  // A thread got going for a blocked shard: it serves that shard until the shard has threads
  // to spare, then waits in the pool to be lent to the next shard that needs one, and leaves
  // after kPoolLinger unused or when the pool holds enough.
  void help(Shard* s) {
    while (true) {
      loop(*s, true);
      std::unique_lock lk(poolMu_);
      if (poolStop_ || poolIdle_ >= maxPool_) return;
      ++poolIdle_;
      const bool lent = poolCv_.wait_for(lk, kPoolLinger, [this] { return poolStop_ || !poolWork_.empty(); });
      --poolIdle_;
      if (!lent || poolWork_.empty()) return;
      s = poolWork_.back();
      poolWork_.pop_back();
    }
  }

  // Hands the shard to a thread idle in the pool; false when none is.
  bool lend(Shard& s) {
    std::lock_guard lk(poolMu_);
    if (poolStop_ || poolIdle_ <= poolWork_.size()) return false;
    poolWork_.push_back(&s);
    poolCv_.notify_one();
    return true;
  }

  void loop(Shard& s, bool may_leave) {
    while (s.io.run_one() > 0) {
      if (!may_leave) continue;
      {
        std::lock_guard lk(s.mu_);
        if (s.free_ <= maxIdle_) continue;
        --s.free_;
      }
      // What this thread queued last for the loop is not lost with it: posted from outside
      // the loop, this wakes a thread that takes it up.
      asio::post(s.io, [] {});
      return;
    }
    std::lock_guard lk(s.mu_);
    if (--s.free_ == 0) s.busy_.store(true, std::memory_order_relaxed);
  }

  // One tick for a shard: arms the watches of calls that have outlived a tick, and gets a
  // thread going when a call has outlived one and none began on the shard since. True while
  // the shard has calls running.
  bool tickShard(Shard& s, uint64_t tick) {
    std::lock_guard lk(s.mu_);
    for (Shard::Running& r : s.running_) {
      if (!r.armed && r.tick < tick) {
        r.armed = true;
        r.watch->ArmWatch();
      }
    }
    if (s.callSeq_ != s.seenSeq_) {
      // Calls still begin, so some thread still serves the shard's loop.
      s.seenSeq_ = s.callSeq_;
      s.helped_ = false;
      return s.calls_ > 0;
    }
    if (s.calls_ == 0) return false;
    // The shard's loop may have no thread left.
    if (s.helped_) return true;
    s.helped_ = true;
    if (s.free_ > 0) {
      // An idle loop thread waits to be woken; work posted from outside the loop wakes it.
      asio::post(s.io, [] {});
    } else if (lend(s) || threads_.Go([this, &s] { help(&s); })) {
      ++s.free_;
      s.busy_.store(false, std::memory_order_relaxed);
    }
    return true;
  }

  bool anyCalls() {
    for (auto& s : shards_) {
      std::lock_guard lk(s->mu_);
      if (s->calls_ > 0) return true;
    }
    return false;
  }

  void watch() {
    std::unique_lock lk(mu_);
    int quietTicks = 0;
    while (true) {
      watchCv_.wait_for(lk, kWatchTick, [this] { return watchStop_; });
      if (watchStop_) return;
      const uint64_t tick = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
      bool calls = false;
      for (auto& s : shards_) calls = tickShard(*s, tick) || calls;
      if (calls) {
        quietTicks = 0;
        continue;
      }
      if (++quietTicks < kParkAfterTicks) continue;
      parked_.store(true);
      // A call that began before the store is seen here; one after it sees the store.
      if (anyCalls()) {
        parked_.store(false);
      } else {
        watchCv_.wait(lk, [this] { return watchStop_ || !parked_.load(); });
        if (watchStop_) return;
      }
      quietTicks = 0;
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

  const PipePeerLimits limits_;
  size_t maxIdle_;  // free threads a shard keeps
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<size_t> nextShard_{0};
  std::mutex peersMu_;
  std::map<uid_t, std::shared_ptr<PeerUse>> peers_;
  std::mutex mu_;  // the registry of connections and the watchdog's; taken before a shard's, never after
  std::condition_variable watchCv_;
  std::atomic<bool> parked_{false};
  std::atomic<uint64_t> tick_{0};
  static constexpr std::chrono::seconds kPoolLinger{1};
  size_t maxPool_;  // threads the pool keeps idle
  std::mutex poolMu_;  // taken after a shard's, never before
  std::condition_variable poolCv_;
  size_t poolIdle_ = 0;
  std::vector<Shard*> poolWork_;  // shards lent a pooled thread that has not taken them yet
  bool poolStop_ = false;
  bool watchStop_ = false;
  std::thread watchdog_;
  std::map<uint64_t, std::function<void(base::Error)>> live_;
  uint64_t next_ = 0;
  bool closing_ = false;
  base::Error closeWhy_;
  base::TaskGroup threads_;
};

}  // namespace ormel::ipc
