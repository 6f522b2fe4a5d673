#pragma once
// The IP helper: adapter addresses, interface rows, the route table and its changes, the
// interface DNS settings and the resolver cache flush, each answering with a Windows code.
//
// Windows meaning: GetAdaptersAddresses (with its caller-sized buffer: 111 asks for a larger
// one, 232 means no adapters), GetIfEntry2Ex, GetIpForwardTable2 / FreeMibTable,
// DeleteIpForwardEntry2 (1168: no such route), InitializeIpForwardEntry +
// CreateIpForwardEntry2 (5010: the route exists), GetUnicastIpAddressTable,
// CreateUnicastIpAddressEntry, DeleteUnicastIpAddressEntry, GetIpInterfaceEntry /
// SetIpInterfaceEntry, ConvertInterfaceLuidToGuid, SetInterfaceDnsSettings from iphlpapi.dll
// and DnsFlushResolverCache from dnsapi.dll; those the caller loads by name first (Load).
//
// Linux form (linux/iphelper_linux.cpp): getifaddrs and sysfs for the adapters (one index for
// both families, interface metrics 0, no DNS suffix, a GUID made from the index), netlink for
// the main route table (metric = route priority) and its changes, the addresses of an
// interface; the interface row's MTU is the link's (IPv6: its IPv6 MTU), the IPv6 row is
// missing where the interface has IPv6 off, and the row's fields Linux lacks (router
// discovery, DAD transmissions, managed and other stateful configuration, automatic metric,
// metric) are recorded in the key store under kIpInterfaceKey; hardware unless loopback,
// TUN/TAP or WireGuard, so a veth uplink counts. Linux has no per-interface DNS servers and
// no resolver cache of its own: both are recorded in the key store (registry.h). Fake form
// (FakeIPHelper): in memory, with a Windows code per operation to fail with.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/platform/registry.h"

namespace ormel::platform {

// GetAdaptersAddresses flags the callers use.
inline constexpr uint32_t kGaaSkipUnicast = 0x1;
inline constexpr uint32_t kGaaAdaptersWithPrefixes = 0x10E;  // all interfaces, no anycast, multicast, DNS servers
inline constexpr uint32_t kGaaAdaptersNoUnicast = 0x10F;
// SetInterfaceDnsSettings flags.
inline constexpr uint64_t kDnsSettingIPv6 = 0x1;
inline constexpr uint64_t kDnsSettingNameServer = 0x2;
// Interface operational status "up".
inline constexpr uint32_t kIfOperStatusUp = 1;

struct AdapterAddresses {
  std::string adapter_name;  // the adapter's GUID text, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
  std::string friendly_name;
  // Linux: the link kind ("wireguard", "tun"; empty for a plain link).
  std::string description;
  std::string dns_suffix;
  uint32_t ipv4_index = 0;
  uint32_t ipv6_index = 0;
  uint32_t if_type = 0;
  uint32_t oper_status = 0;
  uint32_t ipv4_metric = 0;
  uint32_t ipv6_metric = 0;
  // Unicast addresses with their on-link prefix lengths (host bits kept).
  std::vector<base::Prefix> unicast;
};

// The row GetIfEntry2Ex reads (the fields used here).
struct InterfaceRow {
  bool hardware_interface = false;
  uint32_t oper_status = 0;
};

// One row of the forward table (MIB_IPFORWARD_ROW2, the fields used here).
struct ForwardRow {
  uint32_t interface_index = 0;
  base::Prefix destination;
  // The zero Addr when the row's next hop has neither family.
  base::Addr next_hop;
  uint32_t metric = 0;
  uint32_t protocol = 0;
};

// One unicast address of an interface (MIB_UNICASTIPADDRESS_ROW, the fields used here).
struct UnicastAddressRow {
  uint32_t interface_index = 0;
  // The address with its on-link prefix length (host bits kept).
  base::Prefix address;
};

// The interface row of one family (MIB_IPINTERFACE_ROW, the fields used here).
struct IpInterfaceRow {
  uint32_t interface_index = 0;
  bool ipv6 = false;
  bool router_discovery = true;
  uint32_t dad_transmits = 1;
  bool managed_address_configuration = false;
  bool other_stateful_configuration = false;
  uint32_t mtu = 0;
  bool use_automatic_metric = true;
  uint32_t metric = 0;

  friend bool operator==(const IpInterfaceRow&, const IpInterfaceRow&) = default;
};

class IPHelper {
 public:
  virtual ~IPHelper() = default;
  // Nil when function can be loaded from dll ("iphlpapi.dll", "dnsapi.dll").
  virtual base::Error Load(std::string_view dll, std::string_view function) = 0;
  // 0 with the adapters; 111 with size raised when size is too small; 232 when there are none.
  virtual uint32_t GetAdaptersAddresses(uint32_t flags, uint32_t& size, std::vector<AdapterAddresses>& out) = 0;
  virtual uint32_t GetIfEntry2Ex(uint32_t index, InterfaceRow& row) = 0;
  // Both families.
  virtual uint32_t GetIpForwardTable2(std::vector<ForwardRow>& out) = 0;
  virtual uint32_t DeleteIpForwardEntry2(const ForwardRow& row) = 0;
  virtual uint32_t CreateIpForwardEntry2(const ForwardRow& row) = 0;
  // name_servers: comma-separated, empty to clear.
  virtual uint32_t SetInterfaceDnsSettings(std::string_view adapter_guid, uint64_t flags, std::string_view name_servers) = 0;
  virtual void DnsFlushResolverCache() = 0;

  // The operations below answer 50 (not supported) where a form does not offer them.
  // The unicast addresses of one family.
  virtual uint32_t GetUnicastIpAddressTable(bool ipv6, std::vector<UnicastAddressRow>& out);
  // 5010 when the address exists.
  virtual uint32_t CreateUnicastIpAddressEntry(const UnicastAddressRow& row);
  virtual uint32_t DeleteUnicastIpAddressEntry(const UnicastAddressRow& row);
  // Reads the row that row.interface_index and row.ipv6 name; 1168 when the interface has
  // no such family.
  virtual uint32_t GetIpInterfaceEntry(IpInterfaceRow& row);
  virtual uint32_t SetIpInterfaceEntry(const IpInterfaceRow& row);
  // The adapter GUID text of an interface, as GetAdaptersAddresses names it.
  virtual uint32_t ConvertInterfaceLuidToGuid(uint64_t luid, std::string& guid);
};

// Where the Linux form records what Linux lacks: interface DNS under
// kInterfaceDnsKey\<Tcpip|Tcpip6>\<guid> value "NameServer"; flushes as the decimal count in
// kDnsCacheKey value "FlushCount".
inline constexpr std::string_view kInterfaceDnsKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\InterfaceDns";
inline constexpr std::string_view kDnsCacheKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\State";
// The interface rows' recorded fields: kIpInterfaceKey\<Tcpip|Tcpip6>\<guid>, one value per field.
inline constexpr std::string_view kIpInterfaceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\IpInterface";

std::shared_ptr<IPHelper> NewLinuxIPHelper(std::shared_ptr<Registry> registry);

// In memory. Safe for concurrent use.
class FakeIPHelper final : public IPHelper {
 public:
  void SetAdapters(std::vector<AdapterAddresses> a);
  void SetInterfaceRow(uint32_t index, InterfaceRow row);
  void SetRoutes(std::vector<ForwardRow> r);
  std::vector<ForwardRow> Routes() const;
  // Functions that cannot be loaded ("iphlpapi.dll!DeleteIpForwardEntry2").
  void SetUnloadable(const std::string& dll_function);
  // The next n adapter queries answer 111 (with a larger size).
  void OverflowAdapters(int n);
  // A code other than 0 makes the operation answer it ("GetAdaptersAddresses",
  // "GetIpForwardTable2", "DeleteIpForwardEntry2", "CreateIpForwardEntry2",
  // "SetInterfaceDnsSettings"), until set to 0.
  void FailWith(const std::string& op, uint32_t code);
  // Also "GetUnicastIpAddressTable", "CreateUnicastIpAddressEntry",
  // "DeleteUnicastIpAddressEntry", "GetIpInterfaceEntry4", "GetIpInterfaceEntry6",
  // "SetIpInterfaceEntry4", "SetIpInterfaceEntry6".
  // A deletion of a row matching the predicate answers code.
  void FailDeleteWhen(std::function<bool(const ForwardRow&)> pred, uint32_t code);

  std::vector<ForwardRow> Deleted() const;
  std::vector<ForwardRow> Created() const;
  struct DnsCall {
    std::string guid;
    uint64_t flags;
    std::string servers;
  };
  std::vector<DnsCall> DnsCalls() const;
  int Flushes() const;
  size_t AdapterQueries() const;
  std::vector<UnicastAddressRow> Addresses() const;
  // The rows written, by family and index; a row never written reads as the default row.
  std::map<std::pair<bool, uint32_t>, IpInterfaceRow> IpInterfaceRows() const;

  base::Error Load(std::string_view dll, std::string_view function) override;
  uint32_t GetAdaptersAddresses(uint32_t flags, uint32_t& size, std::vector<AdapterAddresses>& out) override;
  uint32_t GetIfEntry2Ex(uint32_t index, InterfaceRow& row) override;
  uint32_t GetIpForwardTable2(std::vector<ForwardRow>& out) override;
  uint32_t DeleteIpForwardEntry2(const ForwardRow& row) override;
  uint32_t CreateIpForwardEntry2(const ForwardRow& row) override;
  uint32_t SetInterfaceDnsSettings(std::string_view adapter_guid, uint64_t flags, std::string_view name_servers) override;
  void DnsFlushResolverCache() override;
  uint32_t GetUnicastIpAddressTable(bool ipv6, std::vector<UnicastAddressRow>& out) override;
  uint32_t CreateUnicastIpAddressEntry(const UnicastAddressRow& row) override;
  uint32_t DeleteUnicastIpAddressEntry(const UnicastAddressRow& row) override;
  uint32_t GetIpInterfaceEntry(IpInterfaceRow& row) override;
  uint32_t SetIpInterfaceEntry(const IpInterfaceRow& row) override;
  uint32_t ConvertInterfaceLuidToGuid(uint64_t luid, std::string& guid) override;

 private:
  uint32_t failCode(const std::string& op) const;
  mutable std::mutex mu_;
  std::vector<AdapterAddresses> adapters_;
  std::map<uint32_t, InterfaceRow> rows_;
  std::vector<ForwardRow> routes_;
  std::vector<std::string> unloadable_;
  int overflow_ = 0;
  std::map<std::string, uint32_t> fail_;
  std::function<bool(const ForwardRow&)> delete_pred_;
  uint32_t delete_code_ = 0;
  std::vector<ForwardRow> deleted_, created_;
  std::vector<DnsCall> dns_;
  int flushes_ = 0;
  size_t adapter_queries_ = 0;
  std::vector<UnicastAddressRow> addresses_;
  std::map<std::pair<bool, uint32_t>, IpInterfaceRow> ip_rows_;
};

// The GUID text both forms give an interface index that has no adapter GUID of its own.
std::string GuidOfIndex(uint32_t index);

// True when two rows name one route (destination, interface, next hop and metric).
bool SameForwardRow(const ForwardRow& a, const ForwardRow& b);

}  // namespace ormel::platform
