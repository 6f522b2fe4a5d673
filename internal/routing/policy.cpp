/*
 * Builds the routing object in two stages: build turns the mode into a base rule list, and
 * ApplyLANPolicy then puts four tagged head rules in front of it when a LAN permission is set.
 * Rule order carries the meaning, so narrow rules are placed before the catch-all, which closes
 * each base list. No state is kept between calls, and ApplyLANPolicy may run again on its own
 * result because it leaves out old rules that carry its tag prefix.
 */
#include "internal/routing/policy.h"

#include "internal/routing/templates.h"

namespace ormel::routing {

using base::Json;

namespace {

Json catchAll(std::string_view outbound) {
  return Json{{"type", "field"}, {"outboundTag", outbound}, {"network", "tcp,udp"}};
}

Json section(Json rules) { return Json{{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}}; }

}  // namespace

Json apiControlPlaneRule() {
  return Json{{"type", "field"}, {"domain", controlPlaneDomains()}, {"outboundTag", OutboundDirect}};
}

Json ruleToMap(const Rule& r) {
  Json m = Json::object();
  m["type"] = r.Type;
  m["outboundTag"] = r.OutboundTag;
  if (!r.Domain.empty()) m["domain"] = r.Domain;
  if (!r.IP.empty()) m["ip"] = r.IP;
  if (!r.Port.empty()) m["port"] = r.Port;
  if (!r.Network.empty()) m["network"] = r.Network;
  return m;
}

Json ConfigBuilder::Build() const { return ApplyLANPolicy(build(), AllowLAN, {}); }

Json ConfigBuilder::build() const {
  if (Mode == ModeDirect) return section(Json::array({catchAll(OutboundDirect)}));
  if (Mode == ModeRules) return buildRulesMode();
  return section(Json::array({apiControlPlaneRule(), catchAll(OutboundProxy)}));
}

// User rules come before the template's, so they take precedence, and the catch-all closes the
// list because it sets no domain or address condition. Two user rules with the two-rule default
// template give 1 + 2 + 2 + 1 + 1 = 7 entries.
Json ConfigBuilder::buildRulesMode() const {
  Json rules = Json::array();
  rules.push_back(apiControlPlaneRule());
  for (const auto& r : UserRules) rules.push_back(ruleToMap(r));
  auto tmpl = selectedTemplate();
  if (tmpl) {
    for (const auto& r : tmpl->Rules) rules.push_back(ruleToMap(r));
  }
  rules.push_back(Json{{"type", "field"}, {"ip", privateNetworkCIDRs()}, {"outboundTag", OutboundDirect}});
  std::string fallback(OutboundProxy);
  if (tmpl && !tmpl->DefaultOutbound.empty()) fallback = tmpl->DefaultOutbound;
  rules.push_back(catchAll(fallback));
  return section(std::move(rules));
}

std::optional<Template> ConfigBuilder::selectedTemplate() const {
  for (const auto& t : Templates) {
    if (t.ID == SelectedTemplateID) return t;
  }
  // MergeTemplates adds the built-in default only when the list has none, so this pass finds a
  // default in either case and prefers the list's own.
  for (auto& t : MergeTemplates(Templates)) {
    if (t.ID == DefaultTemplateID) return std::move(t);
  }
  return std::nullopt;
}

Json ApplyLANPolicy(Json section, std::optional<bool> allowLAN, const std::vector<std::string>& searchDomains) {
  if (!allowLAN.has_value()) return section;
  Json out = section.is_object() ? std::move(section) : Json::object();
  const std::string_view lanOutbound = *allowLAN ? OutboundDirect : OutboundProxy;

  Json control = apiControlPlaneRule();
  control["ruleTag"] = kLANControlTag;

  std::vector<std::string> privateRanges;
  for (const auto& c : privateNetworkCIDRs()) {
    // Loopback has its own rule that stays direct, so a refused LAN permission must not send it to
    // the proxy with the other ranges.
    if (c != "127.0.0.0/8" && c != "::1/128") privateRanges.push_back(c);
  }
  std::vector<std::string> localDomains = {"domain:local", "domain:lan", "domain:home.arpa"};
  for (const auto& d : searchDomains) {
    if (!d.empty()) localDomains.push_back("domain:" + d);
  }

  Json rules = Json::array({
      control,
      Json{{"ruleTag", kLANLoopbackTag}, {"type", "field"}, {"ip", {"127.0.0.0/8", "::1/128"}}, {"outboundTag", OutboundDirect}},
      Json{{"ruleTag", kLANPrivateTag}, {"type", "field"}, {"ip", privateRanges}, {"outboundTag", lanOutbound}},
      Json{{"ruleTag", kLANDomainTag}, {"type", "field"}, {"domain", localDomains}, {"outboundTag", lanOutbound}},
  });

  auto it = out.find("rules");
  if (it != out.end() && it->is_array()) {
    for (auto& r : *it) {
      if (!r.is_object()) continue;
      auto tag = r.find("ruleTag");
      if (tag != r.end() && tag->is_string() &&
          tag->get_ref<const std::string&>().starts_with(kLANRuleTagPrefix)) {
        continue;
      }
      // The old array may be emptied by moving because it is replaced as a whole after the loop.
      rules.push_back(std::move(r));
    }
  }
  out["rules"] = std::move(rules);
  return out;
}

}  // namespace ormel::routing
