#pragma once
// The WireGuard driver: adapters made and found by name, each configured with one block (the
// interface, its peers, their allowed addresses) and read back with the peers' byte counters
// and last-handshake times.
//
// Windows meaning: the WireGuard kernel driver through its user-mode library wireguard.dll,
// loaded at run time: WireGuardOpenAdapter, WireGuardCreateAdapter (name, tunnel type,
// requested GUID), WireGuardCloseAdapter, WireGuardSetConfiguration and
// WireGuardGetConfiguration (the interface record, its peer records, their allowed-address
// records), WireGuardGetAdapterLUID, WireGuardSetAdapterState and
// WireGuardGetRunningDriverVersion.
//
// Linux form (linux/wireguard_go.cpp): Debian's userspace driver wireguard-go. Creating an
// adapter starts "wireguard-go -f <interface>" in a job (job.h: it ends with the service) and
// waits for its control socket <socket folder>/<interface>.sock; the
// configuration is set and read in wireguard-go's text protocol on that socket (keys in hex;
// linux/wireguard_uapi.h); closing ends the process, which takes the interface and its routes
// with it. Linux refuses routes through an interface that is down, so the interface comes
// up as soon as it exists; SetAdapterState sets it again. Opening by name finds what an earlier run left (the interface or a stale socket)
// and closing that handle removes it. The adapter name becomes the interface name by
// LinuxInterfaceName. The LUID is the interface index, as the IP helper's Linux form takes it.
// The version is wireguard-go's ("0.0.20220316"). Fake form (FakeWireGuardDriver): in memory,
// with a scripted handshake and a failure switch per operation.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/base/time.h"
#include "internal/platform/job.h"

namespace ormel::platform {

using WireGuardKey = std::array<uint8_t, 32>;
using AdapterGUID = std::array<uint8_t, 16>;

// A peer record and its allowed-address records.
struct WireGuardPeerBlock {
  enum Flag : uint32_t {
    kHasPublicKey = 1 << 0,
    kHasPresharedKey = 1 << 1,
    kHasPersistentKeepalive = 1 << 2,
    kHasEndpoint = 1 << 3,
    kReplaceAllowedIPs = 1 << 5,
  };
  uint32_t flags = 0;
  WireGuardKey public_key{};
  WireGuardKey preshared_key{};
  uint16_t persistent_keepalive = 0;  // seconds
  base::Addr endpoint;                // no zone
  uint16_t endpoint_port = 0;
  // Read back only.
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  // 100-ns intervals since 1601-01-01 UTC, as the driver counts; 0 when no handshake yet.
  uint64_t last_handshake = 0;
  std::vector<base::Prefix> allowed_ips;
};

// The interface record with its peers.
struct WireGuardInterfaceBlock {
  enum Flag : uint32_t {
    kHasPublicKey = 1 << 0,
    kHasPrivateKey = 1 << 1,
    kHasListenPort = 1 << 2,
    kReplacePeers = 1 << 3,
  };
  uint32_t flags = 0;
  uint16_t listen_port = 0;
  WireGuardKey private_key{};
  WireGuardKey public_key{};
  std::vector<WireGuardPeerBlock> peers;
};

// One adapter handle. Safe for concurrent use: once Close has begun, the other operations
// answer ErrWireGuardAdapterClosed.
class WireGuardAdapter {
 public:
  virtual ~WireGuardAdapter() = default;
  // Ends the adapter; a second Close is a no-op.
  virtual base::Error Close() = 0;
  virtual base::Error SetConfiguration(const WireGuardInterfaceBlock& block) = 0;
  virtual base::Result<WireGuardInterfaceBlock> GetConfiguration() = 0;
  virtual uint64_t LUID() const = 0;
  virtual base::Error SetAdapterState(bool up) = 0;
};

inline const base::Error ErrWireGuardAdapterClosed = base::errors::New("wireguard adapter closed");
// Answered by OpenAdapter when there is no adapter of that name.
inline const base::Error ErrWireGuardAdapterNotFound = base::errors::New("wireguard adapter not found");

class WireGuardDriver {
 public:
  virtual ~WireGuardDriver() = default;
  virtual base::Result<std::shared_ptr<WireGuardAdapter>> OpenAdapter(std::string_view name) = 0;
  virtual base::Result<std::shared_ptr<WireGuardAdapter>> CreateAdapter(std::string_view name,
                                                                        std::string_view tunnel_type,
                                                                        const AdapterGUID& guid) = 0;
  virtual base::Result<std::string> RunningDriverVersion() = 0;
};

// The Linux interface name of an adapter name: blanks, "/", ":" and control characters
// dropped, then cut to 15 bytes ("Ormel WireGuard" becomes "OrmelWireGuard").
std::string LinuxInterfaceName(std::string_view adapter_name);

struct WireGuardGoOptions {
  std::filesystem::path program = "/usr/bin/wireguard-go";
  // wireguard-go's control sockets; one folder for every network namespace.
  std::filesystem::path socket_dir = "/var/run/wireguard";
  // The interface name to use whatever the adapter's name (unique names for tests); empty:
  // LinuxInterfaceName of the adapter name.
  std::string interface_name;
  // How long a new adapter may take to open its control socket.
  base::Duration socket_wait = std::chrono::seconds(5);
  const base::Clock* clock = &base::RealClock();
  // Where wireguard-go runs; absent: the machine's jobs.
  std::shared_ptr<JobObjects> jobs;
};

std::shared_ptr<WireGuardDriver> NewWireGuardGoDriver(WireGuardGoOptions opts = {});

// In memory. Safe for concurrent use.
class FakeWireGuardDriver final : public WireGuardDriver {
 public:
  // A non-nil error makes the operation ("OpenAdapter", "CreateAdapter", "SetConfiguration",
  // "GetConfiguration", "SetAdapterState", "Close", "RunningDriverVersion") fail with it
  // until cleared. OpenAdapter answers ErrWireGuardAdapterNotFound without a leftover.
  void Fail(const std::string& op, base::Error err);
  // The configuration reads report the first handshake from the nth read on (1: the first);
  // 0: never.
  void HandshakeOnRead(int n);
  void SetCounters(uint64_t tx, uint64_t rx);
  // An adapter of an earlier run exists under this name until an opened handle is closed.
  void SetLeftover(std::string name);
  // Runs before every configuration read, outside the driver's lock.
  void OnRead(std::function<void()> fn);
  void SetVersion(std::string v);

  // "Open <name>", "Create <name> <type>", "Set", "Get", "Up", "Close <name>", in order.
  std::vector<std::string> Calls() const;
  std::optional<WireGuardInterfaceBlock> LastConfiguration() const;
  // Adapters created and not yet closed.
  int Live() const;
  // The GUID the last Create asked for.
  AdapterGUID LastGUID() const;
  std::optional<std::string> Leftover() const;
  // The LUID the next created adapter gets.
  static constexpr uint64_t kFirstLUID = 7;

  base::Result<std::shared_ptr<WireGuardAdapter>> OpenAdapter(std::string_view name) override;
  base::Result<std::shared_ptr<WireGuardAdapter>> CreateAdapter(std::string_view name, std::string_view tunnel_type,
                                                                const AdapterGUID& guid) override;
  base::Result<std::string> RunningDriverVersion() override;

  struct State;

 private:
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

struct FakeWireGuardDriver::State {
  mutable std::mutex mu;
  std::map<std::string, base::Error> fail;
  int handshake_on = 1;
  uint64_t tx = 0, rx = 0;
  std::optional<std::string> leftover;
  std::function<void()> on_read;
  std::string version = "0.14";
  std::vector<std::string> calls;
  std::optional<WireGuardInterfaceBlock> last;
  int live = 0;
  int reads = 0;
  uint64_t next_luid = kFirstLUID;
  AdapterGUID guid{};
  base::Error failOf(const std::string& op) const;
};

}  // namespace ormel::platform
