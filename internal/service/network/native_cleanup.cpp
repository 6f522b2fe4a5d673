// The native clean-up stages and the native route repair (see owned_routes.h).

#include <algorithm>

#include "internal/base/text.h"
#include "internal/platform/winerror.h"
#include "internal/service/network/owned_routes.h"

namespace ormel::service::network {

namespace errors = base::errors;
using platform::IsWinError;
using platform::kErrorFileNotFound;
using platform::WinErrorOf;

namespace {

bool isNotFound(const base::Error& err) { return IsWinError(err, kErrorFileNotFound); }

// The adapter list with the grown-buffer protocol: at most max_queries calls; no adapters
// (232) is an empty list.
base::Result<std::vector<platform::AdapterAddresses>> queryAdapters(const Env& env, uint32_t flags, int max_queries) {
  uint32_t size = 16384;
  uint32_t code = 0;
  for (int i = 0; i < max_queries; i++) {
    std::vector<platform::AdapterAddresses> list;
    code = env.iphelper->GetAdaptersAddresses(flags, size, list);
    if (code == 0) return list;
    if (code == platform::kErrorNoData) return std::vector<platform::AdapterAddresses>{};
    if (code != platform::kErrorBufferOverflow) break;
  }
  // With the callers' limit of 4, this is reached either by an error other than overflow, which
  // ends the loop at once, or by a buffer still too small on the fourth call. The code then holds
  // that last failure.
  return base::Fail(WinErrorOf(code));
}

// Accepts 8-4-4-4-12 hex digits in braces: 38 characters with dashes at positions 9, 14, 19 and
// 24. The length is tested first, so front and back are not called on an empty view.
bool guidText(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; i++) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    // Refuses both a missing dash and a dash in the place of a digit.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

base::Result<systemRouteTable> readSystemRouteTable(const Env& env) {
  // The route repair reads the table through here as well, so it too gives up where the delete
  // function cannot be loaded.
  if (auto err = env.iphelper->Load("iphlpapi.dll", "DeleteIpForwardEntry2")) return base::Fail(err);
  systemRouteTable t;
  if (uint32_t code = env.iphelper->GetIpForwardTable2(t.rows)) return base::Fail(errors::Errorf("GetIpForwardTable2: {}", WinErrorOf(code)));
  for (size_t i = 0; i < t.rows.size(); i++) {
    const auto& row = t.rows[i];
    if (!row.destination.IsValid()) continue;
    systemRoute r;
    // The position in the raw rows, which the clean-up uses to hand the exact row back for
    // deletion. Invalid destinations are skipped, so the position in routes can be smaller: if row
    // 0 is invalid, routes[0] has id 1.
    r.id = i;
    r.prefix = row.destination.Masked();
    r.index = row.interface_index;
    if (row.next_hop.Is4() || row.next_hop.Is6()) {
      r.nextHop = normalizeRouteAddr(row.next_hop);
    } else {
      // Without a usable next hop the route gets the zero address of its family, the same form the
      // plan gives the tunnel routes, so both sides describe such a route alike.
      r.nextHop = r.prefix.Addr().Is4() ? base::Addr::From4({}) : base::Addr::From16({});
    }
    r.metric = row.metric;
    t.routes.push_back(r);
  }
  return t;
}

// A missing key, a missing value and an empty value all mean that nothing was recorded, and are a
// success. Failures to read or parse the record come before any change and carry
// ErrNativeCleanupUnsupported; later ones do not.
base::Error cleanupOwnedRoutesNative(const Env& env, const base::Context& ctx) {
  if (auto err = env.registry->OpenKey(kNetworkStateKey)) {
    if (isNotFound(err)) return {};
    return errors::Errorf("{}: open network state: {}", ErrNativeCleanupUnsupported, err);
  }
  auto text = env.registry->GetString(kNetworkStateKey, kCreatedRoutesValue);
  if (!text) {
    if (isNotFound(text.error())) return {};
    return errors::Errorf("{}: read CreatedRoutes: {}", ErrNativeCleanupUnsupported, text.error());
  }
  if (text->empty()) return {};
  auto owned = parseOwnedRoutes(*text);
  if (!owned) return errors::Errorf("{}: {}", ErrNativeCleanupUnsupported, owned.error());
  // Starts as the full list, so if the route table cannot be read, the whole record is written
  // back and the routes are reported as remaining.
  std::vector<ownedRoute> remain = *owned;
  if (!owned->empty()) {
    if (auto table = readSystemRouteTable(env)) {
      remain = removeOwnedRoutes(*owned, table->routes, [&](const systemRoute& r) -> base::Error {
        // Once the context has ended no further row is deleted; the callback returns the context's
        // error instead.
        if (auto err = ctx.Err()) return err;
        uint32_t code = env.iphelper->DeleteIpForwardEntry2(table->rows[r.id]);
        // A row that is already gone counts as deleted, since its absence is the goal.
        if (code == 0 || code == platform::kErrorNotFound) return {};
        return WinErrorOf(code);
      });
    }
  }
  // Written before the check for leftovers, so a partial clean-up is recorded and the next run has
  // only the rest to do.
  if (auto err = env.registry->SetString(kNetworkStateKey, kCreatedRoutesValue, encodeOwnedRoutes(remain))) {
    return errors::Errorf("write CreatedRoutes: {}", err);
  }
  if (!remain.empty()) return ErrOwnedRoutesRemain;
  return {};
}

base::Error cleanupNRPTNative(const Env& env, const base::Context&) {
  if (auto err = env.registry->OpenKey(kNRPTKey)) {
    if (isNotFound(err)) return {};
    return errors::Errorf("{}: open NRPT: {}", ErrNativeCleanupUnsupported, err);
  }
  auto rules = env.registry->SubKeys(kNRPTKey);
  if (!rules) return errors::Errorf("{}: list NRPT: {}", ErrNativeCleanupUnsupported, rules.error());
  int deleted = 0;
  for (const auto& rule : *rules) {
    const std::string key = std::string(kNRPTKey) + "\\" + rule;
    // A rule whose comment cannot be read is left alone, because nothing shows that it is ours.
    auto comment = env.registry->GetString(key, "Comment");
    // Case matters: only the rules this service wrote carry exactly this comment.
    if (!comment || *comment != kLANDNSComment) continue;
    if (auto err = env.registry->DeleteKey(key); err && !isNotFound(err)) {
      return errors::Errorf("delete NRPT rule: {}", err);
    }
    deleted++;
  }
  // The resolver cache is flushed only if a rule went. A failure to load the flush function is no
  // error, as the rules are already deleted.
  if (deleted > 0 && !env.iphelper->Load("dnsapi.dll", "DnsFlushResolverCache")) env.iphelper->DnsFlushResolverCache();
  return {};
}

// Keeps two cases apart: no adapter of this name is a success with found unset, while an adapter
// with a malformed GUID is an error. The name must match exactly, and the first match decides.
base::Result<adapterLookup> adapterGUIDByName(const Env& env, std::string_view name) {
  auto list = queryAdapters(env, platform::kGaaAdaptersWithPrefixes, 4);
  if (!list) return base::Fail(list.error());
  for (const auto& a : *list) {
    if (a.friendly_name != name) continue;
    if (!guidText(a.adapter_name)) return base::Fail(errors::Errorf("adapter {}: invalid GUID {}", base::Quote(name), base::Quote(a.adapter_name)));
    return adapterLookup{true, a.adapter_name};
  }
  return adapterLookup{};
}

base::Error cleanupTunDNSNative(const Env& env, const base::Context&) {
  if (auto err = env.iphelper->Load("iphlpapi.dll", "SetInterfaceDnsSettings")) {
    return errors::Errorf("{}: {}", ErrNativeCleanupUnsupported, err);
  }
  auto adapter = adapterGUIDByName(env, kTunAdapterName);
  if (!adapter) return errors::Errorf("{}: {}", ErrNativeCleanupUnsupported, adapter.error());
  if (!adapter->found) return {};
  // The IPv6 flag turns the same call to the other address family, so it takes two calls to cover
  // both. If the first fails, the second is not tried.
  for (uint64_t flags : {platform::kDnsSettingNameServer, platform::kDnsSettingNameServer | platform::kDnsSettingIPv6}) {
    if (uint32_t code = env.iphelper->SetInterfaceDnsSettings(adapter->guid, flags, "")) {
      return errors::Errorf("reset TUN DNS: {}", WinErrorOf(code));
    }
  }
  return {};
}

base::Result<repairInterfaces> readRepairInterfaces(const Env& env) {
  auto list = queryAdapters(env, platform::kGaaAdaptersWithPrefixes, 4);
  if (!list) return base::Fail(list.error());
  repairInterfaces out;
  for (const auto& a : *list) {
    // The IPv4 index comes first and the IPv6 index is the fallback. An adapter with neither
    // cannot carry a route and is left out.
    uint32_t index = a.ipv4_index ? a.ipv4_index : a.ipv6_index;
    if (index == 0) continue;
    if (a.friendly_name == kTunAdapterName) out.tun_index = index;
    platform::InterfaceRow row;
    repairInterface ri;
    // A failed query leaves hardware false. That keeps the interface from carrying bypass routes
    // but does not fail the whole read.
    ri.hardware = env.iphelper->GetIfEntry2Ex(index, row) == 0 && row.hardware_interface;
    ri.up = a.oper_status == platform::kIfOperStatusUp;
    ri.metric4 = a.ipv4_metric;
    ri.metric6 = a.ipv6_metric;
    out.interfaces[index] = ri;
    // When the two indexes differ, the adapter is listed under both, so a route that names either
    // one finds it.
    if (a.ipv6_index != 0 && a.ipv6_index != index) out.interfaces[a.ipv6_index] = ri;
  }
  return out;
}

// Works from its arguments alone and changes nothing in the system. The plan holds the missing
// routes in the order they will be created: first a host route for each bypass address, then the
// halves of the address space through the tunnel. This way the bypass is in place before the
// tunnel draws traffic.
base::Result<std::vector<routeKey>> planRouteRepair(const std::vector<systemRoute>& system,
                                                    const std::map<uint32_t, repairInterface>& interfaces,
                                                    uint32_t tun_index, const std::vector<std::string>& bypass) {
  std::map<routeKey, bool> present;
  for (const auto& r : system) present[r.key()] = true;
  std::vector<const systemRoute*> cand4, cand6;
  for (const auto& r : system) {
    // Only default routes outside the tunnel qualify. A bypass taken from the tunnel's own default
    // would send the packets back into it.
    if (r.prefix.Bits() != 0 || r.index == tun_index) continue;
    auto it = interfaces.find(r.index);
    if (it == interfaces.end() || !it->second.up || !it->second.hardware) continue;
    (r.prefix.Addr().Is4() ? cand4 : cand6).push_back(&r);
  }
  auto rank = [&](std::vector<const systemRoute*>& c, bool v6) {
    std::stable_sort(c.begin(), c.end(), [&](const systemRoute* a, const systemRoute* b) {
      if (a->metric != b->metric) return a->metric < b->metric;
      // The lookup cannot throw, as each candidate's index was found in the map before it was
      // added. Table position settles what is still equal, so the same input gives the same plan.
      uint32_t ma = interfaces.at(a->index).metric(v6), mb = interfaces.at(b->index).metric(v6);
      if (ma != mb) return ma < mb;
      return a->id < b->id;
    });
  };
  rank(cand4, false);
  rank(cand6, true);
  std::vector<routeKey> plan;
  auto add = [&](routeKey k) {
    if (present.contains(k)) return;
    // Planned keys count as present too, so an address given twice yields one route.
    present[k] = true;
    plan.push_back(std::move(k));
  };
  // All addresses are parsed before any is planned, so one bad entry gives an error and no partial
  // plan.
  std::vector<base::Addr> addrs;
  for (const auto& raw : bypass) {
    std::string text = base::TrimSpace(raw);
    auto a = base::ParseAddr(text);
    if (!a) return base::Fail(errors::Errorf("{}: bypass ip {}: {}", ErrNativeCleanupUnsupported, base::Quote(text), a.error()));
    addrs.push_back(normalizeRouteAddr(*a));
  }
  for (const auto& a : addrs) {
    const auto& c = a.Is4() ? cand4 : cand6;
    // Without a physical default route in its family the address is passed over, not refused: a
    // machine with no IPv6 uplink still gets its IPv4 routes.
    if (c.empty()) continue;
    add({base::PrefixFrom(a, a.BitLen()), c.front()->index, c.front()->nextHop});
  }
  const base::Addr any4 = base::Addr::From4({}), any6 = base::Addr::From16({});
  std::array<uint8_t, 4> high4{0x80, 0, 0, 0};
  std::array<uint8_t, 16> high6{0x80};
  add({base::PrefixFrom(any4, 1), tun_index, any4});
  add({base::PrefixFrom(base::Addr::From4(high4), 1), tun_index, any4});
  add({base::PrefixFrom(any6, 1), tun_index, any6});
  add({base::PrefixFrom(base::Addr::From16(high6), 1), tun_index, any6});
  return plan;
}

base::Error createSystemRoute(const Env& env, const routeKey& key) {
  platform::ForwardRow row;
  row.interface_index = key.index;
  row.destination = key.prefix;
  row.next_hop = key.nextHop;
  row.metric = 1;
  row.protocol = 3;  // network management
  uint32_t code = env.iphelper->CreateIpForwardEntry2(row);
  // The route may have appeared since the table was read, and then there is nothing left to do.
  if (code == 0 || code == platform::kErrorObjectAlreadyExists) return {};
  return WinErrorOf(code);
}

base::Error recordOwnedRoutes(const Env& env, const std::vector<routeKey>& keys) {
  if (keys.empty()) return {};
  if (auto err = env.registry->CreateKey(kNetworkStateKey)) return errors::Errorf("open network state: {}", err);
  std::vector<ownedRoute> owned;
  auto text = env.registry->GetString(kNetworkStateKey, kCreatedRoutesValue);
  if (!text && !isNotFound(text.error())) return errors::Errorf("read CreatedRoutes: {}", text.error());
  if (text && !text->empty()) {
    auto parsed = parseOwnedRoutes(*text);
    // An unreadable record stops here, before the write, so the earlier entries are not
    // overwritten by the new ones alone.
    if (!parsed) return parsed.error();
    owned = std::move(*parsed);
  }
  owned = appendOwnedRoutes(std::move(owned), keys);
  if (auto err = env.registry->SetString(kNetworkStateKey, kCreatedRoutesValue, encodeOwnedRoutes(owned))) {
    return errors::Errorf("write CreatedRoutes: {}", err);
  }
  return {};
}

// Everything that fails before the first route is created returns a count of 0 and
// ErrNativeCleanupUnsupported. From then on the count tells how many routes were added, even when
// an error comes with it.
repairResult repairRoutesNative(const Env& env, const base::Context& ctx, const std::vector<std::string>& bypass) {
  for (const char* fn : {"CreateIpForwardEntry2", "InitializeIpForwardEntry"}) {
    if (auto err = env.iphelper->Load("iphlpapi.dll", fn)) return {0, errors::Errorf("{}: {}", ErrNativeCleanupUnsupported, err)};
  }
  auto ifs = readRepairInterfaces(env);
  if (!ifs) return {0, errors::Errorf("{}: {}", ErrNativeCleanupUnsupported, ifs.error())};
  if (ifs->tun_index == 0) return {0, errors::Errorf("{}: {} absent", ErrNativeCleanupUnsupported, kTunAdapterName)};
  auto table = readSystemRouteTable(env);
  if (!table) return {0, errors::Errorf("{}: {}", ErrNativeCleanupUnsupported, table.error())};
  auto plan = planRouteRepair(table->routes, ifs->interfaces, ifs->tun_index, bypass);
  if (!plan) return {0, plan.error()};
  if (plan->empty()) return {0, {}};
  std::vector<routeKey> created;
  base::Error err;
  for (const auto& k : *plan) {
    if ((err = ctx.Err())) break;
    if (auto e = createSystemRoute(env, k)) {
      err = errors::Errorf("create route {} if={}: {}", k.prefix.String(), k.index, e);
      break;
    }
    created.push_back(k);
  }
  // Runs after a failure or a cancel as well, so the clean-up can find what was already created.
  // If the third of six routes fails, two are recorded and the result is 2 with the creation
  // error; an error from recording shows only if nothing failed before it.
  auto rec = recordOwnedRoutes(env, created);
  if (!err) err = rec;
  return {static_cast<int>(created.size()), err};
}

}  // namespace ormel::service::network
