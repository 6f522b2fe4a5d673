#pragma once
// What the operating system says about the device's network: the connectivity verdict, the
// network adapters, and interface change notifications.
//
// Windows meaning: the connectivity verdict is the Network List Manager's IsConnected and
// IsConnectedToInternet (COM automation, on a thread of its own); the adapters are
// GetAdaptersAddresses (all families, no flags, grown buffer, three calls at most); the
// notifications are NotifyIpInterfaceChange / CancelMibChangeNotify2 from iphlpapi.dll.
//
// Linux form (linux/netstatus_linux.cpp): connected when an interface other than loopback
// is up and running with a global address (getifaddrs); internet when there is also a
// default route (netlink route dump); adapters from getifaddrs and sysfs with their kind in
// Windows interface-type numbers; notifications from a netlink socket subscribed to link,
// address and route changes. Fake form (FakeNetworkStatusOS): scripted, with a failure
// switch per operation and a call to fire a change.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::platform {

struct Connectivity {
  bool connected = false;
  bool internet = false;
};

// Windows interface types that matter here.
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypePPP = 23;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypePropVirtual = 53;
inline constexpr uint32_t kIfTypeWireless = 71;
inline constexpr uint32_t kIfTypeTunnel = 131;
inline constexpr uint32_t kIfTypeMobileBroadbandGSM = 243;
inline constexpr uint32_t kIfTypeMobileBroadbandCDMA = 244;

struct NetworkAdapter {
  uint32_t index = 0;    // interface index
  uint32_t if_type = 0;  // Windows numbering
  std::string description;
  bool up = false;  // operational status up
};

// A live change registration; destroying it cancels the registration and waits until the
// callback can no longer run.
class ChangeRegistration {
 public:
  virtual ~ChangeRegistration() = default;
};

class NetworkStatusOS {
 public:
  virtual ~NetworkStatusOS() = default;
  // The connectivity verdict; an error when it could not be read.
  virtual base::Result<Connectivity> QueryConnectivity() = 0;
  // Every adapter, in the system's order; an error when the list could not be read.
  virtual base::Result<std::vector<NetworkAdapter>> QueryAdapters() = 0;
  // Calls on_change (on a thread the system chooses) after interface changes, with no
  // initial call. on_change must return at once.
  virtual base::Result<std::unique_ptr<ChangeRegistration>> NotifyInterfaceChange(std::function<void()> on_change) = 0;
};

// The machine's own form.
std::shared_ptr<NetworkStatusOS> SystemNetworkStatusOS();

// Scripted form for tests. Safe for concurrent use.
class FakeNetworkStatusOS final : public NetworkStatusOS {
 public:
  void SetConnectivity(Connectivity c);
  void SetAdapters(std::vector<NetworkAdapter> a);
  // A non-nil error makes the operation fail with it until cleared.
  void FailConnectivity(base::Error err);
  void FailAdapters(base::Error err);
  void FailNotify(base::Error err);
  // Calls every registered callback once, as the system would after a change.
  void FireChange();
  size_t Registrations() const;
  size_t ConnectivityQueries() const;

  base::Result<Connectivity> QueryConnectivity() override;
  base::Result<std::vector<NetworkAdapter>> QueryAdapters() override;
  base::Result<std::unique_ptr<ChangeRegistration>> NotifyInterfaceChange(std::function<void()> on_change) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_ = makeShared();
  static std::shared_ptr<Shared> makeShared();
};

}  // namespace ormel::platform
