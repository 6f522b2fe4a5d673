/*
 * Turns readings of the system's network status into a State and delivers changes through a
 * one-slot queue. Each subscription runs watch as its own task, which posts a first reading and
 * then compares a new one after every tick or change signal. Watchers and direct callers share
 * Snapshot, whose lock and short-lived cache keep them from querying the system at the same time.
 * Destruction stops the watchers before the members they use go away.
 */
#include "internal/networkstatus/source.h"

#include "internal/base/text.h"

namespace ormel::networkstatus {

// ---- queue

std::optional<State> StateQueue::Next(const base::Context& ctx) {
  for (;;) {
    base::Signal ready;
    {
      std::lock_guard lock(mu_);
      if (slot_) {
        State s = std::move(*slot_);
        slot_.reset();
        // The old signal stays fired; without a fresh one the next call would find the slot empty
        // and spin instead of waiting.
        if (!closed_) ready_ = base::Signal();
        return s;
      }
      if (closed_) return std::nullopt;
      ready = ready_;
    }
    // If both have fired, the loop goes round again, so a posted state wins over an ended context.
    if (base::Signal::WaitAny({ready, ctx.Done()}) == 1 && !ready.Fired()) return std::nullopt;
  }
}

bool StateQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_ && !slot_;
}

void StateQueue::Post(const State& s) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  slot_ = s;
  ready_.Fire();
}

void StateQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_.Fire();
}

// ---- adapters

bool VirtualAdapterDescription(std::string_view description) {
  std::string d = base::ToLowerASCII(description);
  for (std::string_view w : {"virtual", "vpn", "wintun", "tap-windows"}) {
    if (d.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string_view PhysicalKind(const platform::NetworkAdapter& a) {
  std::string_view kind;
  switch (a.if_type) {
    case platform::kIfTypeEthernet:
      kind = "ethernet";
      break;
    case platform::kIfTypeWireless:
      kind = "wifi";
      break;
    case platform::kIfTypeMobileBroadbandGSM:
    case platform::kIfTypeMobileBroadbandCDMA:
      kind = "cellular";
      break;
    default:
      return {};
  }
  // The type alone isn't enough: a "Hyper-V Virtual Ethernet Adapter" can report the Ethernet
  // type.
  if (VirtualAdapterDescription(a.description)) return {};
  return kind;
}

// ---- source

SystemSource::SystemSource(std::shared_ptr<platform::NetworkStatusOS> os, const base::Clock& clock)
    : os_(std::move(os)), clock_(clock) {}

SystemSource::~SystemSource() {
  // Close waits for the watchers, so they must be told to stop first.
  stop_.Fire();
  watchers_.Close();
}

State SystemSource::read(bool& saw_physical) {
  if (!os_) return State{};
  auto c = os_->QueryConnectivity();
  if (!c) return State{};
  State s;
  s.Known = true;
  s.Available = c->connected;
  s.Internet = c->internet;

  // An adapter list that could not be read says nothing about the adapters: the system's
  // verdict stands rather than being turned into "no network".
  auto adapters = os_->QueryAdapters();
  if (!adapters) return s;
  bool found = false, up = false;
  for (const auto& a : *adapters) {
    std::string_view kind = PhysicalKind(a);
    if (kind.empty()) continue;
    found = true;
    if (!a.up) continue;
    up = true;
    s.Interface += std::to_string(a.index) + ";";
    if (s.Type.empty()) s.Type = kind;
  }
  // If no physical adapter is listed now or was seen earlier, the system's verdict stands.
  if ((found && !up) || (!found && saw_physical)) {
    s.Available = false;
    s.Internet = false;
  }
  if (found) saw_physical = true;
  return s;
}

State SystemSource::Snapshot() {
  std::lock_guard lock(mu_);
  // At exactly 250 ms the system is asked again. Failed readings are reused as well.
  if (!checked_.IsZero() && clock_.Since(checked_) < kReadingReuse) return state_;
  bool saw = sawPhysical_;
  State s = read(saw);
  state_ = s;
  sawPhysical_ = saw;
  checked_ = clock_.Now();
  return s;
}

std::shared_ptr<StateQueue> SystemSource::Subscribe(const base::Context& ctx) {
  auto out = std::make_shared<StateQueue>();
  // Shared with the callback, which therefore never touches the source itself.
  auto changed = std::make_shared<base::RearmableSignal>();
  std::shared_ptr<platform::ChangeRegistration> reg;
  if (os_) {
    // A failed registration leaves the watcher to its ticks.
    auto r = os_->NotifyInterfaceChange([changed] { changed->Fire(); });
    if (r) reg = std::move(*r);
  }
  bool started = watchers_.Go([this, ctx, changed, out, reg]() mutable {
    watch(ctx, changed, out);
    reg.reset();
  });
  if (!started) out->Close();
  return out;
}

void SystemSource::watch(const base::Context& ctx, std::shared_ptr<base::RearmableSignal> changed,
                         std::shared_ptr<StateQueue> out) {
  auto timer = clock_.NewTimer(kWatchPoll);
  State last = Snapshot();
  out->Post(last);
  for (;;) {
    size_t which = base::Signal::WaitAny({ctx.Done(), stop_, timer->C(), changed->Current()});
    if (which <= 1) break;
    if (which == 2) {
      timer->Reset(kWatchPoll);
    } else {
      // Rearmed before the reading, so a change that arrives during it wakes the loop again.
      changed->Rearm();
    }
    // A change within 250 ms of the last reading may get the cached one; a later tick then catches
    // it.
    State s = Snapshot();
    if (s == last) continue;
    last = s;
    out->Post(s);
  }
  timer->Stop();
  out->Close();
}

}  // namespace ormel::networkstatus
