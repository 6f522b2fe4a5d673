#pragma once
// The routing section of the proxy-core document: a mode, the user's rules and a template
// become a list of rules, and the LAN head rules let local-network traffic bypass the tunnel.
// Nothing here fails: what the core would refuse passes through and is checked by the service.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/routing/rules.h"

namespace ormel::routing {

// Rule tags of the LAN head rules, in their order; every tag beginning with kLANRuleTagPrefix
// is replaced, never piled up, when the policy is applied again.
inline constexpr std::string_view kLANRuleTagPrefix = "ormel-lan-";
inline constexpr std::string_view kLANControlTag = "ormel-lan-control";
inline constexpr std::string_view kLANLoopbackTag = "ormel-lan-loopback";
inline constexpr std::string_view kLANPrivateTag = "ormel-lan-private";
inline constexpr std::string_view kLANDomainTag = "ormel-lan-domain";

// The input of one routing section.
struct ConfigBuilder {
  std::optional<bool> AllowLAN{};  // unset: no LAN head rules
  std::string Mode{};              // a Mode
  std::vector<Rule> UserRules{};
  std::vector<Template> Templates{};
  std::string SelectedTemplateID{};

  // build followed by ApplyLANPolicy with AllowLAN and no search domains.
  base::Json Build() const;
  // The mode's section without LAN rules.
  base::Json build() const;
  base::Json buildRulesMode() const;
  // The template with SelectedTemplateID, else the "bypass-cn" one (the list's own first).
  std::optional<Template> selectedTemplate() const;
};

// With allowLAN unset, the section unchanged. Otherwise a new section whose rules are the four
// LAN head rules followed by the section's own rule objects minus every earlier "ormel-lan-"
// rule; the private and local-domain rules go "direct" when LAN is allowed, else "proxy".
// The section is taken by value: pass an rvalue to spare a copy of a large rule list.
base::Json ApplyLANPolicy(base::Json section, std::optional<bool> allowLAN,
                          const std::vector<std::string>& searchDomains);

// {"type": "field", "domain": controlPlaneDomains, "outboundTag": "direct"}
base::Json apiControlPlaneRule();
// A stored rule as a rule object; empty conditions are left out, nothing is checked.
base::Json ruleToMap(const Rule& r);

}  // namespace ormel::routing
