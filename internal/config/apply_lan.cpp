/*
 * Applies a changed LAN permission and kill switch to an existing config document and returns the
 * new text. The routing section goes through ProxyCoreBuilder and has its service rules renewed,
 * then the DNS section is rebuilt from the servers already listed. Text that does not parse, or
 * has no routing object, gives an error instead of a document.
 */
#include "internal/config/apply_lan.h"

#include "internal/base/json.h"
#include "internal/config/proxycore.h"

namespace ormel::config {

using base::Json;

base::Result<std::string> ApplyLANToConfig(std::string_view document, bool allowLAN, bool killSwitch,
                                           const std::vector<std::string>& localNetworkPrefixes,
                                           const std::vector<std::string>& localDNSSearchDomains) {
  auto parsed = base::Parse(document);
  if (!parsed) return base::Fail(parsed.error());
  Json doc = std::move(*parsed);
  if (!doc.is_object() || !doc.contains("routing") || !doc["routing"].is_object()) {
    return base::Fail(errInvalidConfig("routing is required"));
  }
  ProxyCoreBuilder b;
  b.AllowLAN = allowLAN;
  b.KillSwitch = killSwitch;
  b.LocalNetworkPrefixes = localNetworkPrefixes;
  b.LocalDNSSearchDomains = localDNSSearchDomains;
  Json section = b.applyLANRouting(std::move(doc["routing"]));

  Json kept = Json::array();
  auto rules = section.find("rules");
  if (rules != section.end() && rules->is_array()) {
    for (auto& r : *rules) {
      if (r.is_object()) {
        auto tag = r.find("ruleTag");
        // Rules with these tags are left out before prependServiceRules runs, so copies from an
        // earlier pass do not pile up. Other rules keep their order.
        if (tag != r.end() && tag->is_string() &&
            (*tag == kRuleTagDNS || *tag == kRuleTagQualityProbe || *tag == kRuleTagInternalDNS)) {
          continue;
        }
      }
      kept.push_back(std::move(r));
    }
  }
  section["rules"] = prependServiceRules(std::move(kept));
  doc["routing"] = std::move(section);

  // A missing or malformed dns section is replaced by an empty object.
  Json dns = doc.contains("dns") && doc["dns"].is_object() ? doc["dns"] : Json::object();
  if (auto servers = dns.find("servers"); servers != dns.end() && servers->is_array()) {
    for (const auto& s : *servers) {
      // Object entries, such as the local-domain entry of an earlier LAN permission, are
      // made again by dnsServers when LAN is allowed.
      if (s.is_string()) b.DNSServers.push_back(s.get<std::string>());
    }
  }
  dns["tag"] = kInternalDNSTag;
  // Has to follow the loop above, which collects the document's text servers in b.
  dns["servers"] = b.dnsServers();
  dns["disableFallbackIfMatch"] = allowLAN;
  doc["dns"] = std::move(dns);
  return base::Dump(doc);
}

}  // namespace ormel::config
