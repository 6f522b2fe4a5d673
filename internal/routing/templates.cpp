/*
 * Supplies the two built-in templates and brings the backend's templates into the same form, so
 * that selection works on one type. A remote list has to pass through FromRemoteTemplates before
 * MergeTemplates can take it and put the unused built-ins in front. The functions return new
 * values and keep no state.
 */
#include "internal/routing/templates.h"

#include <set>

namespace ormel::routing {

std::vector<Template> BuiltInTemplates() {
  Template bypass;
  // The identifier comes from DefaultTemplateID because selectedTemplate looks for that constant;
  // a different text here would leave an unknown selection without a template.
  bypass.ID = std::string(DefaultTemplateID);
  bypass.Name = "China Direct";
  bypass.Description = "Direct China and private networks; all other traffic uses VPN.";
  bypass.Icon = "compass";
  bypass.DefaultOutbound = std::string(OutboundProxy);
  bypass.Rules = {
      Rule{.Type = "field", .Domain = {"geosite:cn"}, .OutboundTag = std::string(OutboundDirect)},
      Rule{.Type = "field", .IP = {"geoip:cn", "geoip:private"}, .OutboundTag = std::string(OutboundDirect)},
  };

  Template smart;
  smart.ID = "builtin.smart-routing";
  smart.Name = "Local Network";
  smart.Description = "Direct LAN, loopback, link-local and .local traffic; all other traffic uses VPN.";
  smart.Icon = "compass";
  smart.DefaultOutbound = std::string(OutboundProxy);
  smart.Rules = {
      Rule{.Type = "field",
           .Domain = {"domain:local"},
           .IP = privateNetworkCIDRs(),
           .OutboundTag = std::string(OutboundDirect)},
  };
  return {std::move(bypass), std::move(smart)};
}

std::vector<Template> MergeTemplates(const std::vector<Template>& list) {
  std::set<std::string> ids;
  for (const auto& t : list) ids.insert(t.ID);
  std::vector<Template> out;
  // Built-ins go first and only they are filtered, so duplicates within the list stay. A list with
  // just "bypass-cn" gives "builtin.smart-routing", then "bypass-cn".
  for (auto& b : BuiltInTemplates()) {
    if (!ids.contains(b.ID)) out.push_back(std::move(b));
  }
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::vector<Template> FromRemoteTemplates(const std::vector<RemoteTemplate>& remote) {
  std::vector<Template> out;
  out.reserve(remote.size());
  for (const auto& r : remote) {
    // Fields are copied one by one because the two structs are separate types; a field added to
    // both must be added here or it keeps its default. DisplayFromCache stays false.
    Template t;
    t.DisplayName = r.DisplayName;
    t.DisplayDescription = r.DisplayDescription;
    t.EffectSummary = r.EffectSummary;
    t.IconEmoji = r.IconEmoji;
    t.Recommended = r.Recommended;
    t.DisplayHidden = r.DisplayHidden;
    t.DisplayLocale = r.DisplayLocale;
    t.ID = r.ID;
    t.Name = r.Name;
    t.Description = r.Description;
    t.Icon = r.Icon;
    t.DefaultOutbound = r.DefaultOutbound;
    t.Rules.reserve(r.Rules.size());
    for (const auto& rr : r.Rules) {
      t.Rules.push_back(Rule{.Type = rr.Type,
                             .Domain = rr.Domain,
                             .IP = rr.IP,
                             .Port = rr.Port,
                             .Network = rr.Network,
                             .OutboundTag = rr.OutboundTag});
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace ormel::routing
