/*
 * Turns the stored record of created routes into typed entries and back, and deletes from the
 * system table what that record claims. Text goes through parseOwnedRoutes, then removeOwnedRoutes
 * or appendOwnedRoutes, and encodeOwnedRoutes makes the text to store again. Recorded and system
 * routes are matched by routeKey, so prefixes and next hops must be in one normal form before they
 * are compared. Separately, a flag in routeOwnership lets a start skip the clean-up once one has
 * succeeded.
 */
#include "internal/service/network/owned_routes.h"

#include <charconv>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace ormel::service::network {

namespace errors = base::errors;

// Orders by address, prefix length, interface and next hop, the same values operator== compares,
// so that std::map treats two keys as one exactly when they are equal.
bool operator<(const routeKey& a, const routeKey& b) {
  if (auto c = a.prefix.Addr() <=> b.prefix.Addr(); c != 0) return c < 0;
  if (a.prefix.Bits() != b.prefix.Bits()) return a.prefix.Bits() < b.prefix.Bits();
  if (a.index != b.index) return a.index < b.index;
  return (a.nextHop <=> b.nextHop) < 0;
}

base::Addr normalizeRouteAddr(const base::Addr& a) { return a.WithZone("").Unmap(); }

std::optional<uint32_t> ownedRouteIndex(std::string_view json_text) {
  std::string t = base::TrimSpace(json_text);
  if (t.size() >= 2 && t.front() == '"') {
    auto s = base::Parse(t);
    if (!s || !s->is_string()) return std::nullopt;
    t = base::TrimSpace(s->get<std::string>());
  }
  // The first character must be a digit, which turns away null, -3 and an empty string; the
  // full-length check below then turns away 12.5 and 1e3, where from_chars stops early.
  if (t.empty() || t[0] < '0' || t[0] > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v < 1 || v > 2147483647) return std::nullopt;
  return static_cast<uint32_t>(v);
}

base::Result<std::vector<ownedRoute>> parseOwnedRoutes(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty()) return std::vector<ownedRoute>{};
  if (t[0] != '[' && t[0] != '{') return base::Fail(errors::New("CreatedRoutes is neither a JSON array nor an object"));
  auto doc = base::ParseOrdered(t);
  if (!doc) return base::Fail(errors::Errorf("parse CreatedRoutes: {}", doc.error()));
  base::OrderedJson entries = doc->is_array() ? *doc : base::OrderedJson::array({*doc});
  std::vector<ownedRoute> out;
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    if (!e.is_object()) return base::Fail(errors::New(fmt::format("CreatedRoutes[{}]: not a JSON object", i)));
    ownedRoute r;
    // Taken before masking and normalising, so an entry that stays is written back with the values
    // it was recorded with.
    r.raw = base::Dump(e);
    auto dst = e.find("DestinationPrefix");
    auto hop = e.find("NextHop");
    base::Result<base::Prefix> prefix =
        dst != e.end() && dst->is_string() ? base::ParsePrefix(dst->get<std::string>()) : base::Fail(errors::New("missing"));
    if (!prefix) return base::Fail(errors::New(fmt::format("CreatedRoutes[{}]: DestinationPrefix is not a prefix", i)));
    base::Result<base::Addr> next =
        hop != e.end() && hop->is_string() ? base::ParseAddr(hop->get<std::string>()) : base::Fail(errors::New("missing"));
    if (!next) return base::Fail(errors::New(fmt::format("CreatedRoutes[{}]: NextHop is not an address", i)));
    r.prefix = prefix->Masked();
    r.nextHop = normalizeRouteAddr(*next);
    // A missing or unusable index doesn't fail the record: the entry stays with valid false, and
    // removeOwnedRoutes carries it over. A bad prefix or next hop, by contrast, refuses the whole
    // record.
    if (auto idx = e.find("InterfaceIndex"); idx != e.end()) {
      if (auto v = ownedRouteIndex(base::Dump(*idx))) {
        r.index = *v;
        r.valid = true;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string encodeOwnedRoutes(const std::vector<ownedRoute>& routes) {
  std::string out = "[";
  for (size_t i = 0; i < routes.size(); i++) {
    if (i) out += ',';
    out += routes[i].raw;
  }
  return out + "]";
}

std::vector<ownedRoute> removeOwnedRoutes(const std::vector<ownedRoute>& owned, const std::vector<systemRoute>& system,
                                          const std::function<base::Error(const systemRoute&)>& del) {
  std::map<routeKey, std::vector<const systemRoute*>> index;
  for (const auto& r : system) {
    if (r.metric == 1 && r.index != 0) index[r.key()].push_back(&r);
  }
  std::vector<ownedRoute> remain;
  for (const auto& o : owned) {
    if (!o.valid) {
      remain.push_back(o);
      continue;
    }
    auto it = index.find(o.key());
    if (it == index.end()) continue;  // already gone
    bool ok = true;
    for (const systemRoute* r : it->second) {
      if (del(*r)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      // Once every row of the key is deleted the key goes too, so a duplicate entry finds nothing
      // and is dropped without a second delete.
      index.erase(it);
    } else {
      remain.push_back(o);
    }
  }
  return remain;
}

ownedRoute ownedRouteJSON(const routeKey& key) {
  base::OrderedJson j;
  j["DestinationPrefix"] = key.prefix.String();
  j["InterfaceIndex"] = key.index;
  j["NextHop"] = key.nextHop.String();
  return {base::Dump(j), key.prefix, key.index, key.nextHop, true};
}

std::vector<ownedRoute> appendOwnedRoutes(std::vector<ownedRoute> owned, const std::vector<routeKey>& keys) {
  for (const auto& k : keys) {
    bool known = false;
    // Looks at entries added by this loop too, so a key given twice is recorded once; an invalid
    // entry never counts as known.
    for (const auto& o : owned) known = known || (o.valid && o.key() == k);
    if (!known) owned.push_back(ownedRouteJSON(k));
  }
  return owned;
}

base::Error routeOwnership::prepareStart(const base::Context& ctx,
                                         const std::function<base::Error(const base::Context&)>& cleanup,
                                         const Observe& observe) {
  auto report = [&](std::string_view phase) {
    if (observe) observe("adapter_route_cleanup", phase);
  };
  if (clean_) {
    report("skipped");
    return {};
  }
  report("start");
  if (auto err = cleanup(ctx)) {
    report("failed");
    return err;
  }
  report("complete");
  // Set after success alone, so a failed clean-up is tried again at the next start.
  clean_ = true;
  return {};
}

}  // namespace ormel::service::network
