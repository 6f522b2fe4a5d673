#pragma once
// The forwarder's table of TCP flows: each flow A:sp -> D:dp read from the device is given a
// slot of its own, a fake peer and a port of it, through which the local listener's side maps
// back. Times are passed in, so that the table's limits can be tested without waiting for them.
//
// An entry lives through three states: a handshake (from the first SYN until the listener
// accepts the flow, at most kHandshakeLimit), open (until its relay ends), and done (its slot
// waits kPortQuiet, the kernel's TIME_WAIT of the listener's side of that 4-tuple, so that the
// last segments of the flow still map and a new flow never meets the old one's socket). A
// handshake that expires waits kPortQuiet too, and never less: the listener's kernel may still
// hold its 4-tuple (SYN_RECV, or accepted and not yet picked up), and a late accept on a slot
// already given to a new flow would carry one application's bytes to the other's destination.
// A slot is taken again from free ones first, then from quiet slots, oldest first; only when
// every peer's ports are in use does a finished flow give its slot up before its quiet time,
// the oldest first. Handshakes hold at most one peer's ports at once, so that neither a flood
// of SYNs nor a reused 4-tuple can hold the table for ever.
//
// The peers' entries are made when the one before is used up: a table that carries a few
// thousand flows a minute holds one peer's memory. A port names the forwarder's lane (event
// loop) that relays its flow, port % lanes: a SYN gets a port of the lane that read it where one
// is free, so that its flow stays on the thread it arrived on.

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

// A fake peer's index and one of its ports: peer << 16 | port.
using Slot = uint32_t;
constexpr Slot MakeSlot(uint32_t peer, uint16_t port) { return peer << 16 | port; }
constexpr uint32_t SlotPeer(Slot s) { return s >> 16; }
constexpr uint16_t SlotPort(Slot s) { return uint16_t(s); }

class FlowTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kHandshakeLimit = std::chrono::seconds(10);
  static constexpr auto kPortQuiet = std::chrono::seconds(60);

  static constexpr size_t kAnyLane = ~size_t(0);

  explicit FlowTable(uint16_t first = 1024, uint16_t last = 65535, uint32_t peers = 1, size_t lanes = 1)
      : first_(first), last_(last), maxPeers_(peers < 1 ? 1 : peers), free_(lanes < 1 ? 1 : lanes) {
    peers_.reserve(maxPeers_);
    addPeerLocked();
  }

  // The slot of a packet from the application side: the flow's own, a new one for a SYN that
  // opens a flow, or empty (drop the packet; for a SYN, no slot is left: reset it). dry, when
  // given, is set when this SYN began a spell in which finished flows give their slots up
  // early, and only then. A new flow's port is of lane where one is free.
  std::optional<Slot> Outbound(const FlowKey& k, bool syn, bool rst, Clock::time_point now, bool* dry = nullptr,
                               size_t lane = kAnyLane) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = fwd_.find(k);
    if (it != fwd_.end()) {
      const Slot slot = it->second;
      Flow& f = at(slot);
      const bool stale = f.state == State::kDone || f.state == State::kExpired ||
                         (f.state == State::kHandshake && now - f.since >= kHandshakeLimit);
      if (!(syn && stale)) {
        // A reset of a handshake that never reached the listener needs no quiet time.
        if (rst && f.state == State::kHandshake) freeLocked(slot);
        return slot;
      }
      // A SYN on the tuple of a finished flow opens a flow of its own.
      fwd_.erase(it);
      if (f.state == State::kHandshake) expireLocked(slot, now);
    }
    if (!syn) return std::nullopt;
    expireHandshakeLocked(now);
    if (handshaking_ >= portsPerPeer()) return std::nullopt;
    auto slot = takeLocked(now, dry, lane);
    if (!slot) return std::nullopt;
    Flow& f = at(*slot);
    f = Flow{k, State::kHandshake, now, f.gen + 1};
    fwd_[k] = *slot;
    handshakes_.push_back({*slot, f.gen});
    handshaking_++;
    return slot;
  }

  std::optional<FlowKey> Lookup(Slot slot) {
    std::lock_guard<std::mutex> l(mu_);
    const Flow* f = find(slot);
    if (!f || f->state == State::kFree) return std::nullopt;
    return f->key;
  }

  // The listener accepted the flow of slot: its key, or empty when no handshake holds the
  // slot (it expired, or was reset).
  std::optional<FlowKey> Open(Slot slot, Clock::time_point now) {
    std::lock_guard<std::mutex> l(mu_);
    Flow* f = find(slot);
    if (!f || f->state != State::kHandshake) return std::nullopt;
    f->state = State::kOpen;
    f->since = now;
    handshaking_--;
    return f->key;
  }

  // The relay of slot ended.
  void Release(Slot slot, Clock::time_point now) {
    std::lock_guard<std::mutex> l(mu_);
    Flow* f = find(slot);
    if (!f || f->state != State::kOpen) return;
    f->state = State::kDone;
    f->since = now;
    quiet_.push_back({slot, f->gen});
  }

  // Slots that hold a flow in any state.
  size_t Used() const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& peer : peers_)
      for (const auto& f : peer) n += f.state != State::kFree;
    return n;
  }

  // Peers whose entries have been made.
  size_t Peers() const {
    std::lock_guard<std::mutex> l(mu_);
    return peers_.size();
  }

 private:
  // kExpired: a handshake that ran out of time, quiet like kDone but never given up early.
  enum class State : uint8_t { kFree, kHandshake, kOpen, kDone, kExpired };
  struct Flow {
    FlowKey key;
    State state = State::kFree;
    Clock::time_point since;
    uint32_t gen = 0;  // tells a queued mark of an earlier flow in the same slot from the live one
  };
  struct Mark {
    Slot slot;
    uint32_t gen;
  };

  size_t portsPerPeer() const { return size_t(last_) - first_ + 1; }
  Flow& at(Slot s) { return peers_[SlotPeer(s)][SlotPort(s) - first_]; }
  Flow* find(Slot s) {
    if (SlotPeer(s) >= peers_.size() || SlotPort(s) < first_ || SlotPort(s) > last_) return nullptr;
    return &at(s);
  }

  void addPeerLocked() {
    const uint32_t peer = uint32_t(peers_.size());
    peers_.emplace_back(portsPerPeer());
    for (uint32_t p = first_; p <= last_; ++p) pushFreeLocked(MakeSlot(peer, uint16_t(p)));
  }

  void freeLocked(Slot slot) {
    Flow& f = at(slot);
    if (auto it = fwd_.find(f.key); it != fwd_.end() && it->second == slot) fwd_.erase(it);
    if (f.state == State::kHandshake) handshaking_--;
    f.state = State::kFree;
    f.gen++;
    pushFreeLocked(slot);
  }

  void pushFreeLocked(Slot slot) {
    free_[SlotPort(slot) % free_.size()].push_back(slot);
    freeCount_++;
  }

  // A free slot of lane, else of the next lane that has one.
  std::optional<Slot> popFreeLocked(size_t lane) {
    if (freeCount_ == 0) return std::nullopt;
    if (lane == kAnyLane) lane = nextLane_++;
    for (size_t i = 0; i < free_.size(); ++i) {
      auto& q = free_[(lane + i) % free_.size()];
      if (q.empty()) continue;
      const Slot s = q.front();
      q.pop_front();
      freeCount_--;
      return s;
    }
    return std::nullopt;
  }

  // Drops the marks at the front of q that no longer describe a flow in state s.
  void trimLocked(std::pmr::deque<Mark>& q, State s) {
    while (!q.empty() && (at(q.front().slot).gen != q.front().gen || at(q.front().slot).state != s)) q.pop_front();
  }

  // The handshake of slot ran out of time: its slot waits out its quiet time from now.
  void expireLocked(Slot slot, Clock::time_point now) {
    Flow& f = at(slot);
    f.state = State::kExpired;
    f.since = now;
    handshaking_--;
    expired_.push_back({slot, f.gen});
  }

  void expireHandshakeLocked(Clock::time_point now) {
    trimLocked(handshakes_, State::kHandshake);
    if (!handshakes_.empty() && now - at(handshakes_.front().slot).since >= kHandshakeLimit) {
      expireLocked(handshakes_.front().slot, now);
      handshakes_.pop_front();
    }
  }

  // Frees the front slot of q once its quiet time is over.
  void unquietLocked(std::pmr::deque<Mark>& q, State s, Clock::time_point now) {
    trimLocked(q, s);
    if (!q.empty() && now - at(q.front().slot).since >= kPortQuiet) {
      freeLocked(q.front().slot);
      q.pop_front();
    }
  }

  std::optional<Slot> takeLocked(Clock::time_point now, bool* dry, size_t lane) {
    unquietLocked(quiet_, State::kDone, now);
    unquietLocked(expired_, State::kExpired, now);
    if (freeCount_ == 0 && peers_.size() < maxPeers_) addPeerLocked();
    bool early = false;
    if (freeCount_ == 0 && !quiet_.empty()) {
      // Every peer's ports are in use: the longest finished flow ends its quiet time now.
      freeLocked(quiet_.front().slot);
      quiet_.pop_front();
      early = true;
    }
    auto s = popFreeLocked(lane);
    if (!s) return std::nullopt;
    if (early && !dry_ && dry) *dry = true;
    dry_ = early;
    return s;
  }

  mutable std::mutex mu_;
  const uint16_t first_, last_;
  const uint32_t maxPeers_;
  size_t handshaking_ = 0, freeCount_ = 0, nextLane_ = 0;
  bool dry_ = false;  // the last slot taken was a finished flow's, before its quiet time
  // The entries of finished flows outlive the rest of the flows' memory by the quiet time:
  // kept together in blocks, they do not hold the pages freed around them.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::map<FlowKey, Slot> fwd_{&pool_};
  std::vector<std::vector<Flow>> peers_;  // by peer, then by port
  std::vector<std::pmr::deque<Slot>> free_;  // by lane
  // In the order they began, so the oldest is in front.
  std::pmr::deque<Mark> handshakes_{&pool_}, quiet_{&pool_}, expired_{&pool_};
};

}  // namespace ormel::tun2socks
