#pragma once
// The forwarder loop guard: a firewall rule that blocks the TUN interface's outbound traffic
// to the VPN server addresses, so that a missing bypass route never loops the forwarder's own
// packets back into the tunnel. Starts queue the rule, clean-ups queue its removal; both run in
// the background on one first-in, first-out queue, each under a 20 s limit of its own.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/sync.h"
#include "internal/service/network/env.h"

namespace ormel::service::network {

class LoopGuard {
 public:
  // run is normally PowerShellRunner(env).
  LoopGuard(Env env, ScriptRunner run);
  // Waits for the queued work.
  ~LoopGuard();
  LoopGuard(const LoopGuard&) = delete;
  LoopGuard& operator=(const LoopGuard&) = delete;

  // startWintunLoopGuard: queues the rule for these addresses; nothing for an empty list.
  void Start(const std::vector<std::string>& bypass);
  // removeWintunLoopGuard: queues the removal, skipped when an apply is queued after it.
  void Remove();
  // Operations queued and not yet finished.
  size_t Pending() const;
  // Waits until the queue is empty and its worker has ended.
  void Wait();

 private:
  struct op {
    bool apply = false;
    uint64_t gen = 0;
    std::function<void()> run;
  };
  void enqueue(bool apply, std::function<void()> work);
  void drain();
  void runScript(const std::string& script, std::string_view stage, std::string_view done);

  Env env_;
  ScriptRunner run_;
  mutable std::mutex mu_;
  std::deque<op> ops_;
  bool running_ = false;
  uint64_t applyGen_ = 0;
  size_t pending_ = 0;
  base::TaskGroup tasks_;
};

}  // namespace ormel::service::network
