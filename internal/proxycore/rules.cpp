/*
 * Turns routing rules from JSON into conditions that tell whether a connection matches.
 * ParseRouterSection reads the user's settings and ParseRule each rule, replacing geosite and
 * geoip names by the entries GeoSource returns, so a RoutingRule stands on its own. BuildCondition
 * compiles it into hash sets, patterns and sorted address ranges. SerializeRouterConfig and
 * ParseRouterConfig carry expanded rules through a second JSON form that needs no geo data. Within
 * a condition all fields that are set must match, while the entries of one field are alternatives,
 * except attrs, where each entry must match.
 */
#include "internal/proxycore/rules.h"

#include <algorithm>
#include <unordered_set>

#include <re2/re2.h>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace ormel::proxycore {

namespace {

using base::Error;
using base::Result;
using nlohmann::json;

Error ruleError(std::string_view what) { return base::errors::New(fmt::format("invalid field rule: {}", what)); }

Result<std::vector<std::string>> listMember(const json& v, std::string_view key) {
  auto l = ReadStringList(v);
  if (!l) return base::Fail(ruleError(fmt::format("{} must be a string list", key)));
  return l;
}

// Without this check an "ext:" entry in a domain list would fall through to the unprefixed case
// and become a keyword.
bool isExternal(std::string_view s) {
  return s.starts_with("ext:") || s.starts_with("ext-ip:") || s.starts_with("ext-domain:");
}

// Sorts each entry by its prefix and appends to out, so several keys can fill one list. An entry
// without a prefix is a keyword: "example.com" also matches "notexample.com.net", while
// "domain:example.com" covers just that name and its subdomains.
Error parseDomains(const json& v, std::string_view key, GeoSource& geo, std::vector<DomainMatch>& out) {
  auto list = listMember(v, key);
  if (!list) return list.error();
  for (const std::string& s : *list) {
    if (isExternal(s)) return ruleError(fmt::format("external resource {} is not supported", base::Quote(s)));
    if (s.starts_with("geosite:")) {
      auto site = geo.Site(s.substr(8));
      if (!site) return site.error();
      out.insert(out.end(), site->begin(), site->end());
      continue;
    }
    DomainMatch m;
    if (s.starts_with("regexp:")) {
      // The pattern keeps its case, because lowercasing would change its meaning, for example \D
      // into \d. The other kinds are lowercased to fit the lowercased host in matchDomain.
      m = {DomainType::kRegex, s.substr(7)};
    } else if (s.starts_with("domain:")) {
      m = {DomainType::kDomain, base::ToLowerASCII(s.substr(7))};
    } else if (s.starts_with("full:")) {
      m = {DomainType::kFull, base::ToLowerASCII(s.substr(5))};
    } else if (s.starts_with("keyword:")) {
      m = {DomainType::kPlain, base::ToLowerASCII(s.substr(8))};
    } else {
      m = {DomainType::kPlain, base::ToLowerASCII(s)};
    }
    // An empty keyword or pattern is found in every host, so an entry such as "keyword:" would
    // match any named target.
    if (m.value.empty()) return ruleError(fmt::format("empty domain entry {}", base::Quote(s)));
    out.push_back(std::move(m));
  }
  return {};
}

Result<base::Prefix> parseCIDR(std::string_view s) {
  if (s.find('/') != std::string_view::npos) {
    auto p = base::ParsePrefix(s);
    if (!p) return base::Fail(ruleError(fmt::format("invalid IP {}", base::Quote(s))));
    return p->Masked();
  }
  auto a = base::ParseAddr(s);
  if (!a || !a->Zone().empty()) return base::Fail(ruleError(fmt::format("invalid IP {}", base::Quote(s))));
  return base::PrefixFrom(*a, a->BitLen());
}

// Gathers plain addresses into one group, added last, and gives each geoip entry a group of its
// own, since the reverse flag applies to a whole group. The changed order has no effect because
// the groups are alternatives.
Error parseIPs(const json& v, std::string_view key, GeoSource& geo, std::vector<IPGroup>& out) {
  auto list = listMember(v, key);
  if (!list) return list.error();
  IPGroup plain;
  for (const std::string& s : *list) {
    if (isExternal(s)) return ruleError(fmt::format("external resource {} is not supported", base::Quote(s)));
    if (s.starts_with("geoip:")) {
      std::string code = s.substr(6);
      bool reverse = code.starts_with("!");
      // The mark must go before the lookup: "geoip:!us" looks up "us" and then sets the group to
      // match addresses outside it.
      if (reverse) code.erase(0, 1);
      auto g = geo.IP(code);
      if (!g) return g.error();
      g->reverseMatch = reverse;
      out.push_back(std::move(*g));
      continue;
    }
    auto p = parseCIDR(s);
    if (!p) return p.error();
    plain.cidrs.push_back(*p);
  }
  if (!plain.cidrs.empty()) out.push_back(std::move(plain));
  return {};
}

Result<uint16_t> portNumber(std::string_view raw) {
  std::string trimmed = base::TrimSpace(raw);
  std::string_view s = trimmed;
  // Allowing at most five digits and no sign keeps std::stoi from throwing or overflowing. The
  // largest value that gets through is 99999, and the check below rejects what is above 65535.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail(ruleError(fmt::format("invalid port {}", base::Quote(s))));
  }
  int v = std::stoi(std::string(s));
  if (v > 65535) return base::Fail(ruleError(fmt::format("invalid port {}", base::Quote(s))));
  return static_cast<uint16_t>(v);
}

// Accepts a number or a comma-separated string and stores inclusive ranges. "443, 1000-2000" gives
// {443, 443} and {1000, 2000}. "-5" fails because the text before the dash is empty, and "1-2-3"
// because "2-3" is not a number.
Error parsePorts(const json& v, std::vector<PortRange>& out) {
  if (v.is_number_integer()) {
    int64_t p = v.get<int64_t>();
    if (p < 0 || p > 65535) return ruleError("invalid port");
    out.push_back({static_cast<uint16_t>(p), static_cast<uint16_t>(p)});
    return {};
  }
  if (!v.is_string()) return ruleError("port must be a number or a string");
  for (const std::string& part : base::Split(v.get<std::string>(), ",")) {
    std::string t = base::TrimSpace(part);
    if (t.empty()) continue;
    auto dash = t.find('-');
    // Without a dash, find returns npos and substr yields the whole part, so a single port becomes
    // a range of one.
    auto from = portNumber(t.substr(0, dash));
    if (!from) return from.error();
    uint16_t to = *from;
    if (dash != std::string::npos) {
      auto tv = portNumber(t.substr(dash + 1));
      if (!tv) return tv.error();
      to = *tv;
    }
    if (to < *from) return ruleError(fmt::format("invalid port range {}", base::Quote(t)));
    out.push_back({*from, to});
  }
  // Blank parts are skipped above, so a string such as " , " only shows up as empty here. An empty
  // list would otherwise mean no port restriction in Apply.
  if (out.empty()) return ruleError("empty port list");
  return {};
}

Error parseNetworks(const json& v, std::vector<Network>& out) {
  auto list = listMember(v, "network");
  if (!list) return list.error();
  for (const std::string& s : *list) {
    std::string n = base::ToLowerASCII(base::TrimSpace(s));
    if (n == "tcp") out.push_back(Network::kTCP);
    else if (n == "udp") out.push_back(Network::kUDP);
    else if (!n.empty()) return ruleError(fmt::format("unknown network {}", base::Quote(s)));
  }
  return {};
}

// Address ranges as 128-bit keys (IPv4 in its mapped form), merged for a binary search.
struct Key {
  // hi must stay declared before lo: the defaulted comparison goes in declaration order, which
  // makes a Key sort as one 128-bit number.
  uint64_t hi = 0, lo = 0;
  friend auto operator<=>(const Key&, const Key&) = default;
};
Key keyOf(const base::Addr& a) {
  auto b = a.Unmap().As16();
  Key k;
  for (int i = 0; i < 8; ++i) k.hi = (k.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) k.lo = (k.lo << 8) | b[i];
  return k;
}

// Holds inclusive address ranges. Add them all, call Finish once, and only then use Contains,
// whose search relies on sorted ranges that do not overlap.
class RangeSet {
 public:
  void Add(const base::Prefix& p) {
    int bits = p.Addr().Is4() ? 96 + p.Bits() : p.Bits();
    Key start = keyOf(p.Masked().Addr());
    Key end = start;
    int host = 128 - bits;
    // Split in two because shifting a 64-bit value by 64 is undefined. For 2001:db8::/32 there are
    // 96 host bits: lo is filled and the low 32 bits of hi are set. With 64 host bits hi stays as
    // it is, and 128 has its own case, as it would need that shift by 64.
    if (host >= 64) {
      end.lo = ~0ull;
      end.hi |= host == 128 ? ~0ull : ((1ull << (host - 64)) - 1);
    } else if (host > 0) {
      end.lo |= (1ull << host) - 1;
    }
    ranges_.push_back({start, end});
  }
  void Finish() {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<Key, Key>> merged;
    for (auto& r : ranges_) {
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    ranges_ = std::move(merged);
  }
  bool Contains(const base::Addr& a) const {
    if (!a.IsValid()) return false;
    Key k = keyOf(a);
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), k,
                               [](const Key& v, const std::pair<Key, Key>& r) { return v < r.first; });
    if (it == ranges_.begin()) return false;
    --it;
    return k <= it->second;
  }

 private:
  std::vector<std::pair<Key, Key>> ranges_;
};

struct GroupMatcher {
  RangeSet set;
  bool reverse = false;
  bool Match(const base::Addr& a) const { return set.Contains(a) != reverse; }
};

std::vector<GroupMatcher> buildGroups(const std::vector<IPGroup>& groups) {
  std::vector<GroupMatcher> out;
  for (const auto& g : groups) {
    GroupMatcher m;
    m.reverse = g.reverseMatch;
    for (const auto& p : g.cidrs) m.set.Add(p);
    m.set.Finish();
    out.push_back(std::move(m));
  }
  return out;
}

// One matching group is enough, also for reversed ones. Two reversed groups without common
// addresses therefore match any address, as each address is outside at least one of them.
bool anyGroup(const std::vector<GroupMatcher>& gs, const base::Addr& a) {
  for (const auto& g : gs) {
    if (g.Match(a)) return true;
  }
  return false;
}

bool inPorts(const std::vector<PortRange>& ps, uint16_t p) {
  for (const auto& r : ps) {
    if (p >= r.from && p <= r.to) return true;
  }
  return false;
}

// The compiled form of one rule. Apply changes no member, so one object can serve many connections
// at once after Init has succeeded.
class RuleCondition final : public Condition {
 public:
  // Runs once on a fresh object and appends to its containers. After an error the object is only
  // partly filled and must be dropped, as BuildCondition does.
  Error Init(const RoutingRule& r) {
    for (const auto& d : r.domains) {
      switch (d.type) {
        case DomainType::kFull: full_.insert(d.value); break;
        case DomainType::kDomain: suffix_.insert(d.value); break;
        case DomainType::kPlain: keywords_.push_back(d.value); break;
        case DomainType::kRegex: {
          // Quiet keeps RE2 from logging a bad pattern, which ok() reports instead. RE2 objects
          // can be neither copied nor moved, hence the pointers.
          auto re = std::make_unique<RE2>(d.value, RE2::Quiet);
          if (!re->ok()) return ruleError(fmt::format("invalid regexp {}", base::Quote(d.value)));
          regex_.push_back(std::move(re));
          break;
        }
        // Reached by a number outside the enum, which ParseRouterConfig casts without a check.
        default: return ruleError("unknown domain type");
      }
    }
    // Domain entries end up in four containers, so this flag records that the rule restricts the
    // domain at all.
    hasDomain_ = !r.domains.empty();
    ip_ = buildGroups(r.ip);
    source_ = buildGroups(r.sourceIP);
    local_ = buildGroups(r.localIP);
    ports_ = r.ports;
    sourcePorts_ = r.sourcePorts;
    localPorts_ = r.localPorts;
    networks_ = r.networks;
    inbound_ = r.inboundTags;
    users_ = r.users;
    protocols_ = r.protocols;
    for (const auto& [k, v] : r.attrs) {
      auto re = std::make_unique<RE2>(v, RE2::Quiet);
      if (!re->ok()) return ruleError(fmt::format("invalid attrs regexp {}", base::Quote(v)));
      attrs_.emplace_back(k, std::move(re));
    }
    return {};
  }

  // The router asks this before an early DNS lookup. Source and local groups do not count, because
  // they are tested against the connection's own addresses.
  bool NeedsTargetIP() const override { return !ip_.empty(); }

  // Goes through the fields one by one and gives up at the first that fails. An empty field sets
  // no restriction, so a condition without fields would match everything, which ParseRule rules
  // out.
  bool Apply(const RoutingContext& c) const override {
    if (!networks_.empty() && std::find(networks_.begin(), networks_.end(), c.target.network) == networks_.end()) return false;
    if (!inbound_.empty() && std::find(inbound_.begin(), inbound_.end(), c.inboundTag) == inbound_.end()) return false;
    if (!ports_.empty() && !inPorts(ports_, c.target.port)) return false;
    if (!sourcePorts_.empty() && !inPorts(sourcePorts_, c.source.port)) return false;
    if (!localPorts_.empty() && !inPorts(localPorts_, c.local.port)) return false;
    if (!users_.empty() && std::find(users_.begin(), users_.end(), c.user) == users_.end()) return false;
    if (!protocols_.empty() && std::find(protocols_.begin(), protocols_.end(), c.protocol) == protocols_.end()) return false;
    if (!source_.empty() && !anyGroup(source_, c.source.ip)) return false;
    if (!local_.empty() && !anyGroup(local_, c.local.ip)) return false;
    if (hasDomain_ && !matchDomain(c.Domain())) return false;
    if (!ip_.empty()) {
      bool hit = false;
      if (!c.target.IsDomain()) {
        hit = anyGroup(ip_, c.target.ip);
      } else {
        // For a domain target one matching resolved address is enough. Before a lookup the list is
        // empty and the rule fails, reversed groups included, which is why PickRoute may resolve
        // the name and match again.
        for (const auto& a : c.resolvedIPs) hit = hit || anyGroup(ip_, a);
      }
      if (!hit) return false;
    }
    if (!attrs_.empty()) {
      for (const auto& [k, re] : attrs_) {
        auto it = c.attributes.find(k);
        // The attribute must be present, and the pattern may match any part of its value unless it
        // is anchored.
        if (it == c.attributes.end() || !RE2::PartialMatch(it->second, *re)) return false;
      }
    }
    return true;
  }

 private:
  // Tries exact names, suffixes, keywords and then patterns, and stops at the first hit. A
  // connection without a domain fails any rule that lists domains.
  bool matchDomain(const std::string& raw) const {
    if (raw.empty()) return false;
    std::string d = base::ToLowerASCII(raw);
    if (full_.contains(d)) return true;
    if (!suffix_.empty()) {
      std::string_view v(d);
      // Looks up the host and then each parent: "a.example.com", "example.com", "com". Cutting
      // only at dots means that "notexample.com" does not match the suffix "example.com", and the
      // cost depends on the number of labels, not of entries.
      while (true) {
        if (suffix_.contains(std::string(v))) return true;
        auto dot = v.find('.');
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
      }
    }
    for (const auto& k : keywords_) {
      if (d.find(k) != std::string::npos) return true;
    }
    for (const auto& re : regex_) {
      // Patterns see the lowercased host and match anywhere in it, so a full-name pattern needs ^
      // and $.
      if (RE2::PartialMatch(d, *re)) return true;
    }
    return false;
  }

  bool hasDomain_ = false;
  std::unordered_set<std::string> full_, suffix_;
  std::vector<std::string> keywords_;
  std::vector<std::unique_ptr<RE2>> regex_;
  std::vector<GroupMatcher> ip_, source_, local_;
  std::vector<PortRange> ports_, sourcePorts_, localPorts_;
  std::vector<Network> networks_;
  std::vector<std::string> inbound_, users_, protocols_;
  std::vector<std::pair<std::string, std::unique_ptr<RE2>>> attrs_;
};

// Serialised form of the router settings.
json groupsToJson(const std::vector<IPGroup>& gs) {
  json a = json::array();
  for (const auto& g : gs) {
    json cidrs = json::array();
    for (const auto& p : g.cidrs) cidrs.push_back(p.String());
    a.push_back({{"code", g.code}, {"reverse", g.reverseMatch}, {"cidrs", std::move(cidrs)}});
  }
  return a;
}
// Each range becomes a two-element array, so 443 is stored as [443,443]. portsFromJson reads the
// elements by position.
json portsToJson(const std::vector<PortRange>& ps) {
  json a = json::array();
  for (const auto& p : ps) a.push_back({p.from, p.to});
  return a;
}

// A prefix that does not parse is returned as an error, but a missing key or wrong type throws.
// Call this, like portsFromJson, inside a try block such as the one in ParseRouterConfig.
Result<std::vector<IPGroup>> groupsFromJson(const json& a) {
  std::vector<IPGroup> out;
  for (const auto& g : a) {
    IPGroup ig;
    ig.code = g.at("code").get<std::string>();
    ig.reverseMatch = g.at("reverse").get<bool>();
    for (const auto& c : g.at("cidrs")) {
      auto p = base::ParsePrefix(c.get<std::string>());
      if (!p) return base::Fail(p.error());
      ig.cidrs.push_back(*p);
    }
    out.push_back(std::move(ig));
  }
  return out;
}
std::vector<PortRange> portsFromJson(const json& a) {
  std::vector<PortRange> out;
  for (const auto& p : a) out.push_back({p.at(0).get<uint16_t>(), p.at(1).get<uint16_t>()});
  return out;
}

}  // namespace

// Converts raw address bytes by their length, 4 for IPv4 and 16 for IPv6. Entries of another
// length, or with a prefix length that is not valid for the address, are skipped without failing
// the group.
IPGroup ToIPGroup(const GeoIPEntry& e) {
  IPGroup g;
  g.code = e.countryCode;
  g.reverseMatch = e.reverseMatch;
  for (const auto& c : e.cidrs) {
    base::Addr a;
    if (c.ip.size() == 4) {
      std::array<uint8_t, 4> b;
      std::copy(c.ip.begin(), c.ip.end(), b.begin());
      a = base::Addr::From4(b);
    } else if (c.ip.size() == 16) {
      std::array<uint8_t, 16> b;
      std::copy(c.ip.begin(), c.ip.end(), b.begin());
      a = base::Addr::From16(b);
    } else {
      continue;
    }
    auto p = base::PrefixFrom(a, static_cast<int>(c.prefix));
    if (p.IsValid()) g.cidrs.push_back(p.Masked());
  }
  return g;
}

Result<IPGroup> GeoSource::IP(std::string_view code) {
  auto e = files_.IP(code);
  if (!e) return base::Fail(e.error());
  return ToIPGroup(*e);
}

std::vector<DomainMatch> ToDomainMatches(const std::vector<GeoDomain>& domains) {
  std::vector<DomainMatch> out;
  out.reserve(domains.size());
  for (const auto& d : domains) {
    // Follows the case rule of parseDomains, since these entries are added to the rule as they
    // are.
    out.push_back({d.type, d.type == DomainType::kRegex ? d.value : base::ToLowerASCII(d.value)});
  }
  return out;
}

Result<std::vector<DomainMatch>> GeoSource::Site(std::string_view selector) {
  auto ds = files_.Site(selector);
  if (!ds) return base::Fail(ds.error());
  return ToDomainMatches(*ds);
}

Result<RoutingRule> ParseRule(std::string_view ruleJson, GeoSource& geo) {
  if (base::Error e = base::CheckJSONInput(ruleJson)) return base::Fail(base::errors::Errorf("invalid field rule: {}", e));
  // The last argument turns exceptions off, so bad syntax gives a discarded value that is tested
  // next.
  json j = json::parse(ruleJson.begin(), ruleJson.end(), nullptr, false);
  if (j.is_discarded()) return base::Fail(ruleError("not valid JSON"));
  return ParseRule(j, geo);
}

// Reads one rule and treats a null member like an absent one. A target tag is required, and so is
// at least one matching field, tracked in any. Patterns are not compiled here, so a bad one only
// shows up in BuildCondition.
Result<RoutingRule> ParseRule(const json& j, GeoSource& geo) {
  if (!j.is_object()) return base::Fail(ruleError("not an object"));
  RoutingRule r;
  if (auto t = j.find("type"); t != j.end() && !t->is_null()) {
    if (!t->is_string() || !base::EqualFold(t->get<std::string>(), "field")) {
      return base::Fail(ruleError("unknown rule type"));
    }
  }
  for (auto [key, field] : {std::pair{"outboundTag", &r.outboundTag}, std::pair{"balancerTag", &r.balancerTag},
                            std::pair{"ruleTag", &r.tag}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return base::Fail(ruleError(fmt::format("{} must be a string", key)));
      *field = it->get<std::string>();
    }
  }
  if (r.outboundTag.empty() && r.balancerTag.empty()) {
    return base::Fail(ruleError("neither outboundTag nor balancerTag is specified"));
  }
  bool any = false;
  // Both spellings append to the same list, so a rule that has both matches the entries of either.
  // "source" and "sourceIP" below work the same way.
  for (const char* key : {"domain", "domains"}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (Error e = parseDomains(*it, key, geo, r.domains)) return base::Fail(e);
      any = true;
    }
  }
  for (auto [key, field] : {std::pair{"ip", &r.ip}, std::pair{"source", &r.sourceIP}, std::pair{"sourceIP", &r.sourceIP},
                            std::pair{"localIP", &r.localIP}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (Error e = parseIPs(*it, key, geo, *field)) return base::Fail(e);
      any = true;
    }
  }
  for (auto [key, field] : {std::pair{"port", &r.ports}, std::pair{"sourcePort", &r.sourcePorts},
                            std::pair{"localPort", &r.localPorts}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (Error e = parsePorts(*it, *field)) return base::Fail(e);
      any = true;
    }
  }
  if (auto it = j.find("network"); it != j.end() && !it->is_null()) {
    if (Error e = parseNetworks(*it, r.networks)) return base::Fail(e);
    any = true;
  }
  for (auto [key, field] : {std::pair{"inboundTag", &r.inboundTags}, std::pair{"user", &r.users},
                            std::pair{"protocol", &r.protocols}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      auto l = listMember(*it, key);
      if (!l) return base::Fail(l.error());
      *field = *l;
      any = true;
    }
  }
  if (auto it = j.find("attrs"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(ruleError("attrs must be an object of strings"));
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return base::Fail(ruleError("attrs must be an object of strings"));
      r.attrs[k] = v.get<std::string>();
    }
    any = true;
  }
  // Apply returns true when no field restricts it, so a rule with only tags would capture every
  // connection that reaches it.
  if (!any) return base::Fail(ruleError("this rule has no effective fields"));
  return r;
}

Result<std::shared_ptr<const Condition>> BuildCondition(const RoutingRule& rule) {
  auto c = std::make_shared<RuleCondition>();
  if (Error e = c->Init(rule)) return base::Fail(e);
  return std::shared_ptr<const Condition>(std::move(c));
}

// Reads the user's routing object and stops at the first bad rule, naming its index. Without
// "rules" the result has an empty list, which is valid.
Result<RouterConfig> ParseRouterSection(const json& routing, GeoSource& geo) {
  if (!routing.is_object()) return base::Fail(base::errors::New("invalid config: routing: must be an object"));
  RouterConfig rc;
  if (auto ds = routing.find("domainStrategy"); ds != routing.end() && !ds->is_null()) {
    if (!ds->is_string()) return base::Fail(base::errors::New("invalid config: routing: domainStrategy must be a string"));
    rc.domainStrategy = ds->get<std::string>();
    // An empty string is read as "AsIs", while an absent key leaves the default of RouterConfig.
    // Names are case-sensitive.
    if (rc.domainStrategy.empty()) rc.domainStrategy = "AsIs";
    if (rc.domainStrategy != "AsIs" && rc.domainStrategy != "IPIfNonMatch" && rc.domainStrategy != "IPOnDemand") {
      return base::Fail(base::errors::New(
          fmt::format("invalid config: routing: unknown domainStrategy {}", base::Quote(rc.domainStrategy))));
    }
  }
  if (auto b = routing.find("balancers"); b != routing.end() && b->is_array() && !b->empty()) {
    return base::Fail(base::errors::New("invalid config: routing: balancers are not supported"));
  }
  auto rules = routing.find("rules");
  if (rules == routing.end() || rules->is_null()) return rc;
  if (!rules->is_array()) return base::Fail(base::errors::New("invalid config: routing: rules must be a list"));
  for (size_t i = 0; i < rules->size(); ++i) {
    auto r = ParseRule((*rules)[i], geo);
    if (!r) return base::Fail(base::errors::Errorf("invalid config: routing.rules[{}]: {}", i, r.error()));
    // ParseRule accepts a balancerTag in place of an outboundTag, so such rules have to be refused
    // at this level.
    if (!r->balancerTag.empty()) {
      return base::Fail(base::errors::New(fmt::format("invalid config: routing.rules[{}]: balancers are not supported", i)));
    }
    // The condition is built only to check the rule and is then dropped. A bad pattern is thus
    // reported with its rule index, and the router compiles the rules again for itself.
    auto c = BuildCondition(*r);
    if (!c) return base::Fail(base::errors::Errorf("invalid config: routing.rules[{}]: {}", i, c.error()));
    rc.rules.push_back(std::move(*r));
  }
  return rc;
}

// Writes the form that ParseRouterConfig reads. That function requires each of these keys, so a
// field added or renamed here must change there too. Geo entries are stored as their prefixes and
// domains, so the reader does not look them up again.
std::string SerializeRouterConfig(const RouterConfig& cfg) {
  json rules = json::array();
  for (const auto& r : cfg.rules) {
    json domains = json::array();
    // Stored as [type, value] with the enum's number, so renumbering DomainType changes what
    // already serialised rules mean.
    for (const auto& d : r.domains) domains.push_back({static_cast<int>(d.type), d.value});
    json nets = json::array();
    for (auto n : r.networks) nets.push_back(n == Network::kUDP ? "udp" : "tcp");
    rules.push_back({{"tag", r.tag},
                     {"outboundTag", r.outboundTag},
                     {"balancerTag", r.balancerTag},
                     {"domains", std::move(domains)},
                     {"ip", groupsToJson(r.ip)},
                     {"sourceIP", groupsToJson(r.sourceIP)},
                     {"localIP", groupsToJson(r.localIP)},
                     {"ports", portsToJson(r.ports)},
                     {"sourcePorts", portsToJson(r.sourcePorts)},
                     {"localPorts", portsToJson(r.localPorts)},
                     {"networks", std::move(nets)},
                     {"inboundTags", r.inboundTags},
                     {"users", r.users},
                     {"protocols", r.protocols},
                     {"attrs", r.attrs}});
  }
  json j = {{"domainStrategy", cfg.domainStrategy}, {"rules", std::move(rules)}};
  // Gives compact output on one line. Invalid UTF-8 in a string is replaced, where the default
  // handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads the serialised form, for instance for the router's AddRule. The single try turns syntax
// errors, missing keys and wrong types into an error result, so no exception reaches the caller.
// Domain types and patterns are not checked until the rules are compiled.
Result<RouterConfig> ParseRouterConfig(std::string_view bytes) {
  if (base::Error e = base::CheckJSONInput(bytes)) return base::Fail(base::errors::Errorf("router config: {}", e));
  try {
    json j = json::parse(bytes.begin(), bytes.end());
    RouterConfig cfg;
    cfg.domainStrategy = j.at("domainStrategy").get<std::string>();
    for (const auto& rj : j.at("rules")) {
      RoutingRule r;
      r.tag = rj.at("tag").get<std::string>();
      r.outboundTag = rj.at("outboundTag").get<std::string>();
      r.balancerTag = rj.at("balancerTag").get<std::string>();
      for (const auto& d : rj.at("domains")) r.domains.push_back({static_cast<DomainType>(d.at(0).get<int>()), d.at(1).get<std::string>()});
      for (auto [key, field] : {std::pair{"ip", &r.ip}, std::pair{"sourceIP", &r.sourceIP}, std::pair{"localIP", &r.localIP}}) {
        auto g = groupsFromJson(rj.at(key));
        if (!g) return base::Fail(base::errors::Errorf("router config: {}", g.error()));
        *field = std::move(*g);
      }
      r.ports = portsFromJson(rj.at("ports"));
      r.sourcePorts = portsFromJson(rj.at("sourcePorts"));
      r.localPorts = portsFromJson(rj.at("localPorts"));
      // Anything other than "udp" is read as TCP, which fits the two values the serialiser writes.
      for (const auto& n : rj.at("networks")) r.networks.push_back(n.get<std::string>() == "udp" ? Network::kUDP : Network::kTCP);
      r.inboundTags = rj.at("inboundTags").get<std::vector<std::string>>();
      r.users = rj.at("users").get<std::vector<std::string>>();
      r.protocols = rj.at("protocols").get<std::vector<std::string>>();
      r.attrs = rj.at("attrs").get<std::map<std::string, std::string>>();
      cfg.rules.push_back(std::move(r));
    }
    return cfg;
  } catch (const std::exception& e) {
    return base::Fail(base::errors::New(fmt::format("router config: {}", e.what())));
  }
}

// Pairs the bytes with the type name that AddRule compares before it parses them.
TypedMessage RouterConfigMessage(const RouterConfig& cfg) {
  return TypedMessage{std::string(kRouterConfigType), SerializeRouterConfig(cfg)};
}

}  // namespace ormel::proxycore
