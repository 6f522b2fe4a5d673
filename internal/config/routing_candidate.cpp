/*
 * Checks a document's routing without running it. ValidateRoutingCandidate parses the text,
 * collects the outbound tags and passes the rules one by one to validateCandidateRule, returning
 * at the first error. There a rule is split in two: geo references are looked up in geoDir and set
 * aside, and the remaining entries go back into JSON for the core's own rule parser. The groups
 * are then joined to the parsed rule, so the matching condition is built from both halves.
 */
#include "internal/config/routing_candidate.h"

#include <array>
#include <vector>

#include <re2/re2.h>

#include "internal/base/json.h"
#include "internal/geoassets/geoassets.h"
#include "internal/proxycore/config.h"
#include "internal/proxycore/rules.h"

namespace ormel::config {

namespace {

using base::Error;
using nlohmann::json;

Error code(std::string_view c) { return base::errors::New(std::string(c)); }

// The list members of a rule in the order they are checked; the first two hold domains.
constexpr std::array<std::string_view, 6> kListMembers = {"domain", "domains", "ip", "sourceIP", "source", "localIP"};

bool isDomainMember(std::string_view m) { return m == "domain" || m == "domains"; }

bool isExternal(std::string_view s) {
  return s.starts_with("ext:") || s.starts_with("ext-ip:") || s.starts_with("ext-domain:");
}

void appendGroups(std::vector<proxycore::IPGroup>& to, const std::vector<proxycore::GeoIPEntry>& from) {
  for (const auto& e : from) to.push_back(proxycore::ToIPGroup(e));
}

}  // namespace

Error validateCandidateRule(const json& rule, const std::filesystem::path& geoDir,
                            const std::set<std::string>& allowedTargets) {
  if (!rule.is_object()) return code("routing_rule_invalid");
  auto target = rule.find("outboundTag");
  // The mere presence of balancerTag refuses the rule, even beside an allowed outboundTag.
  if (target == rule.end() || !target->is_string() || !allowedTargets.contains(target->get<std::string>()) ||
      rule.contains("balancerTag")) {
    return code("routing_target_invalid");
  }

  json rewritten = rule;
  std::vector<proxycore::GeoDomain> siteDomains;
  std::map<std::string_view, std::vector<proxycore::GeoIPEntry>> ipGroups;
  // Walking the fixed list instead of the rule's own keys settles which error wins when several
  // members are bad.
  for (std::string_view member : kListMembers) {
    auto it = rule.find(member);
    if (it == rule.end()) continue;
    std::vector<std::string> entries;
    // A null member counts as an empty list, not as a wrong type.
    if (!it->is_null()) {
      auto list = proxycore::ReadStringList(*it);
      if (!list) return code("routing_rule_invalid");
      entries = std::move(*list);
    }
    json kept = json::array();
    for (const std::string& entry : entries) {
      std::string_view e = entry;
      // The text after the eight characters of the prefix goes on whole, so "geosite:cn@ads" asks
      // for "cn@ads", attribute included.
      if (isDomainMember(member) && e.starts_with("geosite:")) {
        auto group = geoassets::ReadSiteGroup(geoDir, e.substr(8));
        if (!group) return group.error();
        siteDomains.insert(siteDomains.end(), group->begin(), group->end());
        continue;
      }
      // A geoip reference in a domain member skips this branch and is kept as an ordinary entry
      // for the parser.
      if (!isDomainMember(member) && e.starts_with("geoip:")) {
        std::string_view c = e.substr(6);
        // "geoip:!cn" leaves "!cn" here; the mark becomes the reverse flag and the group is looked
        // up as "cn".
        bool reverse = c.starts_with('!');
        if (reverse) c.remove_prefix(1);
        auto group = geoassets::ReadIPGroup(geoDir, c);
        if (!group) return group.error();
        group->reverseMatch = reverse;
        ipGroups[member].push_back(std::move(*group));
        continue;
      }
      if (isExternal(e)) return code("routing_external_resource_unsupported");
      kept.push_back(entry);
    }
    // The member is written back even when no entry is left: ["geoip:cn"] becomes [], and its
    // group rejoins the rule after parsing.
    rewritten[std::string(member)] = std::move(kept);
  }

  if (auto attrs = rule.find("attrs"); attrs != rule.end()) {
    if (!attrs->is_object()) return code("routing_rule_invalid");
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const auto& [k, v] : attrs->items()) {
      // Each value must compile as a pattern, so a plain word such as GET passes and a lone "("
      // fails.
      if (!v.is_string() || !RE2(v.get<std::string>(), opts).ok()) return code("routing_rule_invalid");
    }
  }

  // Nothing geo is left for the core's parser to read, so its source is never used.
  proxycore::GeoSource noGeo(geoDir);
  const std::string text = base::Dump(rewritten);
  auto parsed = proxycore::ParseRule(std::string_view(text), noGeo);
  if (!parsed) return code("routing_rule_invalid");
  std::vector<proxycore::DomainMatch> domains = proxycore::ToDomainMatches(siteDomains);
  parsed->domains.insert(parsed->domains.end(), domains.begin(), domains.end());
  appendGroups(parsed->ip, ipGroups["ip"]);
  // When the rule has both members, only the groups of sourceIP are joined. Those of source were
  // still read above, so a missing one fails the rule all the same.
  appendGroups(parsed->sourceIP, rule.contains("sourceIP") ? ipGroups["sourceIP"] : ipGroups["source"]);
  appendGroups(parsed->localIP, ipGroups["localIP"]);
  // This must come after the groups are joined, as the condition has to cover them too. A bad
  // domain pattern such as "regexp:(" gets through the parser and is refused here.
  if (!proxycore::BuildCondition(*parsed)) return code("routing_condition_invalid");
  return {};
}

Error ValidateRoutingCandidate(std::string_view document, const std::filesystem::path& geoDir) {
  auto doc = base::Parse(document);
  if (!doc || !doc->is_object()) return code("routing_candidate_invalid");
  const json empty = json::array();
  // Sets out to the shared empty array when the key is absent or null, and returns false only for
  // another type. The pointers lead into doc or empty, so both must outlive their use.
  auto listOf = [&](const json& obj, std::string_view key, const json*& out) {
    out = &empty;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    out = &*it;
    return true;
  };
  const json* rules = &empty;
  const json* balancers = &empty;
  if (auto routing = doc->find("routing"); routing != doc->end() && !routing->is_null()) {
    if (!routing->is_object() || !listOf(*routing, "rules", rules) || !listOf(*routing, "balancers", balancers)) {
      return code("routing_candidate_invalid");
    }
  }
  const json* outbounds = &empty;
  if (!listOf(*doc, "outbounds", outbounds)) return code("routing_candidate_invalid");
  std::set<std::string> allowed;
  for (const auto& o : *outbounds) {
    if (o.is_null()) {
      // A null outbound, like one without a tag, adds the empty tag to the allowed set.
      allowed.insert("");
      continue;
    }
    if (!o.is_object()) return code("routing_candidate_invalid");
    auto tag = o.find("tag");
    if (tag == o.end() || tag->is_null()) {
      allowed.insert("");
    } else if (tag->is_string()) {
      allowed.insert(tag->get<std::string>());
    } else {
      return code("routing_candidate_invalid");
    }
  }
  if (rules->empty()) return code("routing_candidate_invalid");
  if (!balancers->empty()) return code("routing_balancer_unsupported");
  // These four names stand in only when the document lists no outbounds; otherwise its own tags
  // alone count.
  if (outbounds->empty()) allowed = {"proxy", "direct", "block", "dns-out"};
  for (const auto& r : *rules) {
    if (Error e = validateCandidateRule(r, geoDir, allowed)) return e;
  }
  return {};
}

}  // namespace ormel::config
