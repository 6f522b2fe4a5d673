/*
 * Keeps adapters, interface rows, routes, unicast addresses and DNS calls in memory and answers IP
 * Helper style calls from them with numeric status codes, 0 being success. Setters prepare the
 * data and the failures, the API methods read or change it, and getters return copies for
 * inspection. Methods that honour FailWith look up the code before touching stored rows, so a
 * forced failure leaves tables and call logs as they were. One mutex, mu_, guards the shared
 * state, and each method holds it for its whole body when it uses that state.
 */
#include <algorithm>

#include "internal/platform/iphelper.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {

// Full identity of a route, metric included, with destinations compared in their Masked() form.
// DeleteIpForwardEntry2 uses it, whereas CreateIpForwardEntry2 leaves the metric out when it looks
// for duplicates.
bool SameForwardRow(const ForwardRow& a, const ForwardRow& b) {
  return a.interface_index == b.interface_index && a.destination.Masked() == b.destination.Masked() &&
         a.next_hop == b.next_hop && a.metric == b.metric;
}

void FakeIPHelper::SetAdapters(std::vector<AdapterAddresses> a) {
  std::lock_guard lock(mu_);
  adapters_ = std::move(a);
}
void FakeIPHelper::SetInterfaceRow(uint32_t index, InterfaceRow row) {
  std::lock_guard lock(mu_);
  rows_[index] = row;
}
void FakeIPHelper::SetRoutes(std::vector<ForwardRow> r) {
  std::lock_guard lock(mu_);
  routes_ = std::move(r);
}
std::vector<ForwardRow> FakeIPHelper::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}
// Takes the "dll!function" form that Load builds; the match is exact, so any other spelling has no
// effect.
void FakeIPHelper::SetUnloadable(const std::string& dll_function) {
  std::lock_guard lock(mu_);
  unloadable_.push_back(dll_function);
}
// The next n adapter queries that get past a forced failure report a buffer overflow; 0 turns this
// off.
void FakeIPHelper::OverflowAdapters(int n) {
  std::lock_guard lock(mu_);
  overflow_ = n;
}
// The failure stays in place for later calls of op until it is set again; a code of 0 removes it,
// since failCode also returns 0 for an unknown name.
void FakeIPHelper::FailWith(const std::string& op, uint32_t code) {
  std::lock_guard lock(mu_);
  fail_[op] = code;
}
// An empty predicate switches this off. The code should be non-zero: with 0 a matching delete
// would report success while the row stays in the table.
void FakeIPHelper::FailDeleteWhen(std::function<bool(const ForwardRow&)> pred, uint32_t code) {
  std::lock_guard lock(mu_);
  delete_pred_ = std::move(pred);
  delete_code_ = code;
}
// Rows as the callers passed them, in order of deletion; attempts that failed are not in the list.
std::vector<ForwardRow> FakeIPHelper::Deleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}
std::vector<ForwardRow> FakeIPHelper::Created() const {
  std::lock_guard lock(mu_);
  return created_;
}
std::vector<FakeIPHelper::DnsCall> FakeIPHelper::DnsCalls() const {
  std::lock_guard lock(mu_);
  return dns_;
}
int FakeIPHelper::Flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}
// Counts every GetAdaptersAddresses call, including those that end in a forced failure or an
// overflow.
size_t FakeIPHelper::AdapterQueries() const {
  std::lock_guard lock(mu_);
  return adapter_queries_;
}

// Reads fail_ without locking, so the caller must already hold mu_.
uint32_t FakeIPHelper::failCode(const std::string& op) const {
  auto it = fail_.find(op);
  return it == fail_.end() ? 0 : it->second;
}

base::Error FakeIPHelper::Load(std::string_view dll, std::string_view function) {
  std::lock_guard lock(mu_);
  std::string name = std::string(dll) + "!" + std::string(function);
  if (std::find(unloadable_.begin(), unloadable_.end(), name) != unloadable_.end()) {
    return base::errors::Errorf("load {}: The specified procedure could not be found.", name);
  }
  return {};
}

// Outcomes are tried in a fixed order: forced failure, overflow, no data, success. Only success
// writes to out.
uint32_t FakeIPHelper::GetAdaptersAddresses(uint32_t flags, uint32_t& size, std::vector<AdapterAddresses>& out) {
  std::lock_guard lock(mu_);
  adapter_queries_++;
  if (uint32_t c = failCode("GetAdaptersAddresses")) return c;
  if (overflow_ > 0) {
    // Each overflow uses up one of the prepared rounds and doubles size, as a hint for the retry.
    // With OverflowAdapters(2) and a size of 1000, the caller sees 2000, then 4000, and the third
    // call succeeds.
    overflow_--;
    size = size * 2;
    return kErrorBufferOverflow;
  }
  if (adapters_.empty()) return kErrorNoData;
  out = adapters_;
  // Clears the unicast lists in the returned copy only, so a later query without the flag still
  // gets them.
  if (flags & kGaaSkipUnicast) {
    for (auto& a : out) a.unicast.clear();
  }
  return 0;
}

// Not subject to FailWith; an index without a row from SetInterfaceRow is the way to get an error
// here.
uint32_t FakeIPHelper::GetIfEntry2Ex(uint32_t index, InterfaceRow& row) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(index);
  if (it == rows_.end()) return kErrorFileNotFound;
  row = it->second;
  return 0;
}

uint32_t FakeIPHelper::GetIpForwardTable2(std::vector<ForwardRow>& out) {
  std::lock_guard lock(mu_);
  if (uint32_t c = failCode("GetIpForwardTable2")) return c;
  out = routes_;
  return 0;
}

uint32_t FakeIPHelper::DeleteIpForwardEntry2(const ForwardRow& row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = failCode("DeleteIpForwardEntry2")) return c;
  // The predicate runs with mu_ held, so one that calls back into this object would try to lock it
  // a second time.
  if (delete_pred_ && delete_pred_(row)) return delete_code_;
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const ForwardRow& r) { return SameForwardRow(r, row); });
  if (it == routes_.end()) return kErrorNotFound;
  routes_.erase(it);
  deleted_.push_back(row);
  return 0;
}

// A new row goes into both the live table and the created_ log; deleting it later removes it from
// the table but not from the log.
uint32_t FakeIPHelper::CreateIpForwardEntry2(const ForwardRow& row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = failCode("CreateIpForwardEntry2")) return c;
  // The metric is ignored here: a route on interface 5 with metric 10 blocks the same destination
  // and next hop with metric 20.
  for (const auto& r : routes_) {
    if (r.interface_index == row.interface_index && r.destination.Masked() == row.destination.Masked() &&
        r.next_hop == row.next_hop) {
      return kErrorObjectAlreadyExists;
    }
  }
  routes_.push_back(row);
  created_.push_back(row);
  return 0;
}

// Only logs the call; no stored adapter is changed by it.
uint32_t FakeIPHelper::SetInterfaceDnsSettings(std::string_view adapter_guid, uint64_t flags, std::string_view name_servers) {
  std::lock_guard lock(mu_);
  if (uint32_t c = failCode("SetInterfaceDnsSettings")) return c;
  dns_.push_back({std::string(adapter_guid), flags, std::string(name_servers)});
  return 0;
}

void FakeIPHelper::DnsFlushResolverCache() {
  std::lock_guard lock(mu_);
  flushes_++;
}

std::vector<UnicastAddressRow> FakeIPHelper::Addresses() const {
  std::lock_guard lock(mu_);
  return addresses_;
}

std::map<std::pair<bool, uint32_t>, IpInterfaceRow> FakeIPHelper::IpInterfaceRows() const {
  std::lock_guard lock(mu_);
  return ip_rows_;
}

// Returns one address family per call. On a forced failure out keeps its old content, because it
// is cleared only after that check.
uint32_t FakeIPHelper::GetUnicastIpAddressTable(bool ipv6, std::vector<UnicastAddressRow>& out) {
  std::lock_guard lock(mu_);
  if (uint32_t c = failCode("GetUnicastIpAddressTable")) return c;
  out.clear();
  for (const auto& a : addresses_) {
    if (a.address.Addr().Is6() == ipv6) out.push_back(a);
  }
  return 0;
}

// An address is identified by interface and Addr() alone, so a second row that differs elsewhere
// counts as a duplicate. The delete below matches in the same way.
uint32_t FakeIPHelper::CreateUnicastIpAddressEntry(const UnicastAddressRow& row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = failCode("CreateUnicastIpAddressEntry")) return c;
  for (const auto& a : addresses_) {
    if (a.interface_index == row.interface_index && a.address.Addr() == row.address.Addr()) {
      return kErrorObjectAlreadyExists;
    }
  }
  addresses_.push_back(row);
  return 0;
}

uint32_t FakeIPHelper::DeleteUnicastIpAddressEntry(const UnicastAddressRow& row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = failCode("DeleteUnicastIpAddressEntry")) return c;
  auto it = std::find_if(addresses_.begin(), addresses_.end(), [&](const UnicastAddressRow& a) {
    return a.interface_index == row.interface_index && a.address.Addr() == row.address.Addr();
  });
  if (it == addresses_.end()) return kErrorNotFound;
  addresses_.erase(it);
  return 0;
}

// The ipv6 and interface_index fields of row are input and select the entry; the whole row is then
// overwritten.
uint32_t FakeIPHelper::GetIpInterfaceEntry(IpInterfaceRow& row) {
  std::lock_guard lock(mu_);
  // Each family has its own failure name, so IPv6 can be made to fail while IPv4 works.
  if (uint32_t c = failCode(row.ipv6 ? "GetIpInterfaceEntry6" : "GetIpInterfaceEntry4")) return c;
  auto it = ip_rows_.find({row.ipv6, row.interface_index});
  if (it != ip_rows_.end()) {
    row = it->second;
  } else {
    // An interface never set gets a default row with MTU 1500. It is not stored, so
    // IpInterfaceRows shows only what SetIpInterfaceEntry wrote.
    row = IpInterfaceRow{.interface_index = row.interface_index, .ipv6 = row.ipv6, .mtu = 1500};
  }
  return 0;
}

uint32_t FakeIPHelper::SetIpInterfaceEntry(const IpInterfaceRow& row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = failCode(row.ipv6 ? "SetIpInterfaceEntry6" : "SetIpInterfaceEntry4")) return c;
  ip_rows_[{row.ipv6, row.interface_index}] = row;
  return 0;
}

// Treats the LUID as a plain interface index: 7 gives GuidOfIndex(7), while 4294967296 no longer
// fits 32 bits and is reported as not found.
uint32_t FakeIPHelper::ConvertInterfaceLuidToGuid(uint64_t luid, std::string& guid) {
  if (luid > UINT32_MAX) return kErrorNotFound;
  guid = GuidOfIndex(static_cast<uint32_t>(luid));
  return 0;
}

}  // namespace ormel::platform
