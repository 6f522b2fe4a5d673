#pragma once
// Readings of the operating system's network status and a watch of their changes.
//
// The system's own verdict (connected, internet) is corrected by a look at the physical
// adapters, so that a virtual adapter (our own tunnel, another VPN, a virtual machine's
// switch) does not count as a network: when physical adapters exist but none is up, or when
// none is listed any more although one was seen before, there is no network.
//
// Lock: SystemSource::mu_ serialises readings and guards the cache; it is never held while a
// watcher waits.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/networkstatus/state.h"
#include "internal/platform/netstatus.h"

namespace ormel::networkstatus {

inline constexpr base::Duration kReadingReuse = std::chrono::milliseconds(250);
inline constexpr base::Duration kWatchPoll = std::chrono::seconds(1);

// A queue of readings with one slot: a new state replaces one not yet taken, so a slow
// reader always gets the newest. Closed when its subscription's context ends.
class StateQueue {
 public:
  // The next state; nothing once the queue is closed and empty, or when ctx ends first.
  std::optional<State> Next(const base::Context& ctx);
  // True when the queue was closed and drained.
  bool Closed() const;

  // Writer side.
  void Post(const State& s);
  void Close();

 private:
  mutable std::mutex mu_;
  std::optional<State> slot_;
  bool closed_ = false;
  base::Signal ready_;  // fired while something can be taken or the queue is closed
};

class Source {
 public:
  virtual ~Source() = default;
  virtual State Snapshot() = 0;
  // First the current state, then every change; closed when ctx ends.
  virtual std::shared_ptr<StateQueue> Subscribe(const base::Context& ctx) = 0;
};

// Whether an adapter description names a virtual adapter ("virtual", "vpn", "wintun",
// "tap-windows" in any letter case).
bool VirtualAdapterDescription(std::string_view description);

// "ethernet", "wifi" or "cellular" for a physical adapter's interface type; "" otherwise.
std::string_view PhysicalKind(const platform::NetworkAdapter& a);

class SystemSource final : public Source {
 public:
  // The clock must outlive the source.
  explicit SystemSource(std::shared_ptr<platform::NetworkStatusOS> os = platform::SystemNetworkStatusOS(),
                        const base::Clock& clock = base::RealClock());
  // Closes the queues of subscriptions still running and waits for their watchers.
  ~SystemSource() override;

  State Snapshot() override;
  std::shared_ptr<StateQueue> Subscribe(const base::Context& ctx) override;

 private:
  State read(bool& saw_physical);
  void watch(const base::Context& ctx, std::shared_ptr<base::RearmableSignal> changed,
             std::shared_ptr<StateQueue> out);

  const std::shared_ptr<platform::NetworkStatusOS> os_;
  const base::Clock& clock_;

  std::mutex mu_;
  State state_;
  base::Time checked_;
  bool sawPhysical_ = false;

  base::Signal stop_;

  base::TaskGroup watchers_;  // last: joined before the rest goes
};

}  // namespace ormel::networkstatus
