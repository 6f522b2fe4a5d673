// The in-memory WireGuard driver (see wireguard.h).

#include <fmt/format.h>

#include "internal/platform/wireguard.h"

namespace ormel::platform {

namespace errors = base::errors;
using base::Error;
using base::Result;

// Callers hold mu already, so no lock is taken here. An operation without a scripted failure
// yields the default Error, which the callers' tests read as success.
base::Error FakeWireGuardDriver::State::failOf(const std::string& op) const {
  auto it = fail.find(op);
  return it == fail.end() ? Error() : it->second;
}

namespace {

// Shares the State with the driver that made it, so calls made on an adapter stay visible through
// the driver's getters, and the State lives as long as either side needs it.
class fakeAdapter final : public WireGuardAdapter {
 public:
  fakeAdapter(std::shared_ptr<FakeWireGuardDriver::State> s, std::string name, uint64_t luid, bool leftover)
      : s_(std::move(s)), name_(std::move(name)), luid_(luid), leftover_(leftover) {}
  // An explicit Close beforehand makes this one a no-op, so the log gets a single "Close" entry
  // per adapter.
  ~fakeAdapter() override { (void)Close(); }

  // Takes full effect even when a failure is scripted: the adapter is closed and the counts are
  // changed before failOf supplies the result.
  Error Close() override {
    std::lock_guard lock(s_->mu);
    if (closed_) return {};
    closed_ = true;
    s_->calls.push_back("Close " + name_);
    // A leftover was never counted in live; closing it makes it disappear instead of lowering the
    // count.
    if (leftover_) {
      s_->leftover.reset();
    } else {
      s_->live--;
    }
    return s_->failOf("Close");
  }

  Error SetConfiguration(const WireGuardInterfaceBlock& block) override {
    std::lock_guard lock(s_->mu);
    if (closed_) return ErrWireGuardAdapterClosed;
    // Logged before the failure lookup, so Calls also shows attempts that failed. A refused block
    // does not replace the last one.
    s_->calls.push_back("Set");
    if (Error e = s_->failOf("SetConfiguration")) return e;
    s_->last = block;
    return {};
  }

  Result<WireGuardInterfaceBlock> GetConfiguration() override {
    std::function<void()> hook;
    {
      // The hook is copied under the lock and run without it, so it may call the driver or close
      // this adapter. The closed test comes after it for that reason.
      std::lock_guard lock(s_->mu);
      hook = s_->on_read;
    }
    if (hook) hook();
    std::lock_guard lock(s_->mu);
    if (closed_) return base::Fail(ErrWireGuardAdapterClosed);
    s_->calls.push_back("Get");
    if (Error e = s_->failOf("GetConfiguration")) return base::Fail(e);
    // Before the first successful SetConfiguration this is an empty block, so there are no peers
    // to fill in.
    WireGuardInterfaceBlock out = s_->last.value_or(WireGuardInterfaceBlock{});
    s_->reads++;
    for (auto& p : out.peers) {
      p.tx_bytes = s_->tx;
      p.rx_bytes = s_->rx;
      // With handshake_on at 3, reads 1 and 2 report 0 and read 3 onwards reports the fixed time;
      // at 0 or below no handshake ever shows. Failed reads are not counted.
      p.last_handshake = (s_->handshake_on > 0 && s_->reads >= s_->handshake_on) ? 134000000000000000ull : 0;
    }
    return out;
  }

  uint64_t LUID() const override { return luid_; }

  Error SetAdapterState(bool up) override {
    std::lock_guard lock(s_->mu);
    if (closed_) return ErrWireGuardAdapterClosed;
    s_->calls.push_back(up ? "Up" : "Down");
    return s_->failOf("SetAdapterState");
  }

 private:
  std::shared_ptr<FakeWireGuardDriver::State> s_;
  const std::string name_;
  const uint64_t luid_;
  const bool leftover_;
  bool closed_ = false;
};

}  // namespace

// The failure stays in force for later calls until replaced; an empty Error lifts it. The op must
// match the text given to failOf, such as "OpenAdapter".
void FakeWireGuardDriver::Fail(const std::string& op, Error err) {
  std::lock_guard lock(s_->mu);
  s_->fail[op] = std::move(err);
}
void FakeWireGuardDriver::HandshakeOnRead(int n) {
  std::lock_guard lock(s_->mu);
  s_->handshake_on = n;
}
void FakeWireGuardDriver::SetCounters(uint64_t tx, uint64_t rx) {
  std::lock_guard lock(s_->mu);
  s_->tx = tx;
  s_->rx = rx;
}
void FakeWireGuardDriver::SetLeftover(std::string name) {
  std::lock_guard lock(s_->mu);
  s_->leftover = std::move(name);
}
void FakeWireGuardDriver::OnRead(std::function<void()> fn) {
  std::lock_guard lock(s_->mu);
  s_->on_read = std::move(fn);
}
void FakeWireGuardDriver::SetVersion(std::string v) {
  std::lock_guard lock(s_->mu);
  s_->version = std::move(v);
}
std::vector<std::string> FakeWireGuardDriver::Calls() const {
  std::lock_guard lock(s_->mu);
  return s_->calls;
}
std::optional<WireGuardInterfaceBlock> FakeWireGuardDriver::LastConfiguration() const {
  std::lock_guard lock(s_->mu);
  return s_->last;
}
int FakeWireGuardDriver::Live() const {
  std::lock_guard lock(s_->mu);
  return s_->live;
}
AdapterGUID FakeWireGuardDriver::LastGUID() const {
  std::lock_guard lock(s_->mu);
  return s_->guid;
}
std::optional<std::string> FakeWireGuardDriver::Leftover() const {
  std::lock_guard lock(s_->mu);
  return s_->leftover;
}

// Finds just the scripted leftover, by exact name; adapters made by CreateAdapter are not found
// here. The result has LUID 0 and does not raise live.
Result<std::shared_ptr<WireGuardAdapter>> FakeWireGuardDriver::OpenAdapter(std::string_view name) {
  std::lock_guard lock(s_->mu);
  s_->calls.push_back(fmt::format("Open {}", name));
  if (Error e = s_->failOf("OpenAdapter")) return base::Fail(e);
  if (!s_->leftover || *s_->leftover != name) return base::Fail(ErrWireGuardAdapterNotFound);
  return std::make_shared<fakeAdapter>(s_, std::string(name), 0, true);
}

Result<std::shared_ptr<WireGuardAdapter>> FakeWireGuardDriver::CreateAdapter(std::string_view name,
                                                                             std::string_view tunnel_type,
                                                                             const AdapterGUID& guid) {
  std::lock_guard lock(s_->mu);
  s_->calls.push_back(fmt::format("Create {} {}", name, tunnel_type));
  if (Error e = s_->failOf("CreateAdapter")) return base::Fail(e);
  // A leftover of the same name blocks creation until it has been opened and closed, which clears
  // it.
  if (s_->leftover && *s_->leftover == name) return base::Fail(errors::New("adapter already exists"));
  s_->guid = guid;
  s_->live++;
  // The handshake count starts afresh for a new adapter, while the counters and the last
  // configuration carry over.
  s_->reads = 0;
  return std::make_shared<fakeAdapter>(s_, std::string(name), s_->next_luid++, false);
}

// Unlike the adapter operations, this leaves no entry in the call log.
Result<std::string> FakeWireGuardDriver::RunningDriverVersion() {
  std::lock_guard lock(s_->mu);
  if (Error e = s_->failOf("RunningDriverVersion")) return base::Fail(e);
  return s_->version;
}

}  // namespace ormel::platform
