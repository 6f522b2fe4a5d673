/*
 * Holds the fixed tables that routing rules are built from and the JSON forms of the routing
 * records. Each record has a DecodeJson and a to_json that must name the same keys, since a value
 * written under one key and read under another would be lost. Stored records use camel-case keys
 * and backend records snake case, so the two families are kept apart although their values match.
 * A template's rule list goes through the overload for its rule type, so changing a rule's keys
 * also changes the template's form.
 */
#include "internal/routing/rules.h"

#include "control_plane_hosts.h"

namespace ormel::routing {

using base::Error;
using base::Json;
using base::ObjectReader;
using base::ObjectWriter;
using base::OrderedJson;

const std::vector<std::string>& privateNetworkCIDRs() {
  static const std::vector<std::string> kCIDRs = {
      "10.0.0.0/8",   "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
      "100.64.0.0/10", "224.0.0.0/4",  "255.255.255.255/32", "::1/128", "fc00::/7",
      "fd00::/8",     "fe80::/10",     "ff00::/8",
  };
  return kCIDRs;
}

const std::vector<std::string>& ControlPlaneHosts() {
  static const std::vector<std::string> kHosts = {
      ORMEL_ROUTING_API_PRIMARY_HOST,
      ORMEL_ROUTING_API_BACKUP_HOST,
      ORMEL_ROUTING_API_CDN_HOST,
  };
  return kHosts;
}

// Derived from ControlPlaneHosts once, on the first call, so later calls return the same list.
const std::vector<std::string>& controlPlaneDomains() {
  static const std::vector<std::string> kDomains = [] {
    std::vector<std::string> out;
    for (const auto& h : ControlPlaneHosts()) out.push_back("domain:" + h);
    return out;
  }();
  return kDomains;
}

using base::DecodeFresh;

// Reads the keys that to_json for Rule writes. Port is text, so a range such as "1000-2000" fits,
// and a JSON number there is refused.
Error DecodeJson(const Json& v, Rule& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, Rule& x) {
    r.Get("type", x.Type)
        .Get("domain", x.Domain)
        .Get("ip", x.IP)
        .Get("port", x.Port)
        .Get("network", x.Network)
        .Get("outboundTag", x.OutboundTag);
  });
}

Error DecodeJson(const Json& v, RemoteRule& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, RemoteRule& x) {
    r.Get("type", x.Type)
        .Get("domain", x.Domain)
        .Get("ip", x.IP)
        .Get("port", x.Port)
        .Get("network", x.Network)
        .Get("outbound_tag", x.OutboundTag);
  });
}

// DisplayFromCache has no key here, so it cannot be set from stored data.
Error DecodeJson(const Json& v, Template& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, Template& t) {
    r.Get("displayName", t.DisplayName)
        .Get("displayDescription", t.DisplayDescription)
        .Get("effectSummary", t.EffectSummary)
        .Get("iconEmoji", t.IconEmoji)
        .Get("recommended", t.Recommended)
        .Get("displayHidden", t.DisplayHidden)
        .Get("displayLocale", t.DisplayLocale)
        .Get("id", t.ID)
        .Get("name", t.Name)
        .Get("description", t.Description)
        .Get("icon", t.Icon)
        .Get("rules", t.Rules)
        .Get("defaultOutbound", t.DefaultOutbound);
  });
}

Error DecodeJson(const Json& v, RemoteTemplate& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, RemoteTemplate& t) {
    r.Get("display_name", t.DisplayName)
        .Get("display_description", t.DisplayDescription)
        .Get("effect_summary", t.EffectSummary)
        .Get("icon_emoji", t.IconEmoji)
        .Get("recommended", t.Recommended)
        .Get("display_hidden", t.DisplayHidden)
        .Get("display_locale", t.DisplayLocale)
        .Get("id", t.ID)
        .Get("name", t.Name)
        .Get("description", t.Description)
        .Get("icon", t.Icon)
        .Get("rules", t.Rules)
        .Get("default_outbound", t.DefaultOutbound);
  });
}

// TemplateFallbackReason is not read, so a decoded record leaves it empty.
Error DecodeJson(const Json& v, RoutingPreferences& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, RoutingPreferences& p) {
    r.Get("mode", p.Mode).Get("selectedTemplateId", p.SelectedTemplateID).Get("userRules", p.UserRules);
  });
}

// Type and outbound tag are written even when empty; an empty condition is left out, and its
// missing key reads back as the same empty value.
void to_json(OrderedJson& j, const Rule& v) {
  j = ObjectWriter()
          .Set("type", v.Type)
          .SetOmitEmpty("domain", v.Domain)
          .SetOmitEmpty("ip", v.IP)
          .SetOmitEmpty("port", v.Port)
          .SetOmitEmpty("network", v.Network)
          .Set("outboundTag", v.OutboundTag)
          .Take();
}

void to_json(OrderedJson& j, const RemoteRule& v) {
  j = ObjectWriter()
          .Set("type", v.Type)
          .SetOmitEmpty("domain", v.Domain)
          .SetOmitEmpty("ip", v.IP)
          .SetOmitEmpty("port", v.Port)
          .SetOmitEmpty("network", v.Network)
          .Set("outbound_tag", v.OutboundTag)
          .Take();
}

// Keys come out in the order of these calls, which the tests compare as text. Display fields are
// left out when empty or false, while the remaining fields, the rule list included, are written in
// any case.
void to_json(OrderedJson& j, const Template& v) {
  j = ObjectWriter()
          .SetOmitEmpty("displayName", v.DisplayName)
          .SetOmitEmpty("displayDescription", v.DisplayDescription)
          .SetOmitEmpty("effectSummary", v.EffectSummary)
          .SetOmitEmpty("iconEmoji", v.IconEmoji)
          .SetOmitEmpty("recommended", v.Recommended)
          .SetOmitEmpty("displayHidden", v.DisplayHidden)
          .SetOmitEmpty("displayLocale", v.DisplayLocale)
          .Set("id", v.ID)
          .Set("name", v.Name)
          .Set("description", v.Description)
          .Set("icon", v.Icon)
          .Set("rules", v.Rules)
          .Set("defaultOutbound", v.DefaultOutbound)
          .Take();
}

void to_json(OrderedJson& j, const RemoteTemplate& v) {
  j = ObjectWriter()
          .SetOmitEmpty("display_name", v.DisplayName)
          .SetOmitEmpty("display_description", v.DisplayDescription)
          .SetOmitEmpty("effect_summary", v.EffectSummary)
          .SetOmitEmpty("icon_emoji", v.IconEmoji)
          .SetOmitEmpty("recommended", v.Recommended)
          .SetOmitEmpty("display_hidden", v.DisplayHidden)
          .SetOmitEmpty("display_locale", v.DisplayLocale)
          .Set("id", v.ID)
          .Set("name", v.Name)
          .Set("description", v.Description)
          .Set("icon", v.Icon)
          .Set("rules", v.Rules)
          .Set("default_outbound", v.DefaultOutbound)
          .Take();
}

void to_json(OrderedJson& j, const RoutingPreferences& v) {
  ObjectWriter w;
  w.Set("mode", v.Mode).Set("selectedTemplateId", v.SelectedTemplateID);
  // The key is written in both cases: null stands for no user rules, so a reader finds "userRules"
  // even when there are none.
  if (v.UserRules.empty()) {
    w.Set("userRules", OrderedJson(nullptr));
  } else {
    w.Set("userRules", v.UserRules);
  }
  j = w.Take();
}

}  // namespace ormel::routing
