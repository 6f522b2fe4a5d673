#pragma once
// The forwarder's table of TCP flows: each flow A:sp -> D:dp read from the device is given a
// fake port of its own, through which the local listener's side maps back. Times are passed
// in, so that the table's limits can be tested without waiting for them.
//
// An entry lives through three states: a handshake (from the first SYN until the listener
// accepts the flow, at most kHandshakeLimit), open (until its relay ends), and done (its port
// waits kPortQuiet, so that the last segments of the flow still map). A port is taken again
// from free ones first, then from expired handshakes and quiet ports, oldest first, so that
// neither a flood of SYNs nor a reused 4-tuple can hold a port for ever.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <vector>

namespace ormel::tun2socks {

struct FlowKey {
  uint32_t a = 0, d = 0;  // host order
  uint16_t sp = 0, dp = 0;
  auto operator<=>(const FlowKey&) const = default;
};

class FlowTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kHandshakeLimit = std::chrono::seconds(10);
  static constexpr auto kPortQuiet = std::chrono::seconds(60);

  explicit FlowTable(uint16_t first = 1024, uint16_t last = 65535) : flows_(size_t(last) + 1) {
    for (uint32_t p = first; p <= last; ++p) free_.push_back(uint16_t(p));
  }

  // The fake port of a packet from the application side: the flow's own, a new one for a SYN
  // that opens a flow, or empty (drop the packet; for a SYN, no port is left: reset it).
  std::optional<uint16_t> Outbound(const FlowKey& k, bool syn, bool rst, Clock::time_point now) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = fwd_.find(k);
    if (it != fwd_.end()) {
      const uint16_t port = it->second;
      Flow& f = flows_[port];
      const bool stale = f.state == State::kDone || (f.state == State::kHandshake && now - f.since >= kHandshakeLimit);
      if (!(syn && stale)) {
        // A reset of a handshake that never reached the listener needs no quiet time.
        if (rst && f.state == State::kHandshake) freeLocked(port);
        return port;
      }
      // A SYN on the tuple of a finished flow opens a flow of its own.
      fwd_.erase(it);
      if (f.state == State::kHandshake) freeLocked(port);
    }
    if (!syn) return std::nullopt;
    auto port = takeLocked(now);
    if (!port) return std::nullopt;
    Flow& f = flows_[*port];
    f = Flow{k, State::kHandshake, now, f.gen + 1};
    fwd_[k] = *port;
    handshakes_.push_back({*port, f.gen});
    return port;
  }

  std::optional<FlowKey> Lookup(uint16_t port) {
    std::lock_guard<std::mutex> l(mu_);
    const Flow& f = flows_[port];
    if (f.state == State::kFree) return std::nullopt;
    return f.key;
  }

  // The listener accepted the flow of port: its key, or empty when no handshake holds the
  // port (it expired and was taken, or was reset).
  std::optional<FlowKey> Open(uint16_t port, Clock::time_point now) {
    std::lock_guard<std::mutex> l(mu_);
    Flow& f = flows_[port];
    if (f.state != State::kHandshake) return std::nullopt;
    f.state = State::kOpen;
    f.since = now;
    return f.key;
  }

  // The relay of port ended.
  void Release(uint16_t port, Clock::time_point now) {
    std::lock_guard<std::mutex> l(mu_);
    Flow& f = flows_[port];
    if (f.state != State::kOpen) return;
    f.state = State::kDone;
    f.since = now;
    quiet_.push_back({port, f.gen});
  }

  // Ports that hold a flow in any state.
  size_t Used() const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& f : flows_) n += f.state != State::kFree;
    return n;
  }

 private:
  enum class State : uint8_t { kFree, kHandshake, kOpen, kDone };
  struct Flow {
    FlowKey key;
    State state = State::kFree;
    Clock::time_point since;
    uint32_t gen = 0;  // tells a queued mark of an earlier flow on the same port from the live one
  };
  struct Mark {
    uint16_t port;
    uint32_t gen;
  };

  void freeLocked(uint16_t port) {
    Flow& f = flows_[port];
    if (auto it = fwd_.find(f.key); it != fwd_.end() && it->second == port) fwd_.erase(it);
    f.state = State::kFree;
    f.gen++;
    free_.push_back(port);
  }

  // Drops the marks at the front of q that no longer describe a flow in state s.
  void trimLocked(std::pmr::deque<Mark>& q, State s) {
    while (!q.empty() && (flows_[q.front().port].gen != q.front().gen || flows_[q.front().port].state != s)) q.pop_front();
  }

  std::optional<uint16_t> takeLocked(Clock::time_point now) {
    trimLocked(handshakes_, State::kHandshake);
    if (!handshakes_.empty() && now - flows_[handshakes_.front().port].since >= kHandshakeLimit) {
      freeLocked(handshakes_.front().port);
      handshakes_.pop_front();
    }
    trimLocked(quiet_, State::kDone);
    if (!quiet_.empty() && now - flows_[quiet_.front().port].since >= kPortQuiet) {
      freeLocked(quiet_.front().port);
      quiet_.pop_front();
    }
    if (free_.empty()) return std::nullopt;
    const uint16_t p = free_.front();
    free_.pop_front();
    return p;
  }

  mutable std::mutex mu_;
  // The entries of finished flows outlive the rest of the flows' memory by the quiet time:
  // kept together in blocks, they do not hold the pages freed around them.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::map<FlowKey, uint16_t> fwd_{&pool_};
  std::vector<Flow> flows_;  // by fake port
  std::pmr::deque<uint16_t> free_{&pool_};
  std::pmr::deque<Mark> handshakes_{&pool_}, quiet_{&pool_};  // in the order they began, so the oldest is in front
};

}  // namespace ormel::tun2socks
