#pragma once
// The records of routing: rules and templates as the program stores them and as the backend
// sends them, the user's routing choice, and the fixed tables the routing section is built from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::routing {

// A routing mode: exactly "rules" or "direct"; any other text, "" included, means "global".
using Mode = std::string;
inline constexpr std::string_view ModeGlobal = "global";
inline constexpr std::string_view ModeRules = "rules";
inline constexpr std::string_view ModeDirect = "direct";

// The outbound a rule sends traffic to.
using OutboundTag = std::string;
inline constexpr std::string_view OutboundProxy = "proxy";
inline constexpr std::string_view OutboundDirect = "direct";
inline constexpr std::string_view OutboundBlock = "block";

// The template every missing or unknown selection falls back to.
inline constexpr std::string_view DefaultTemplateID = "bypass-cn";

struct Rule {
  std::string Type{};
  std::vector<std::string> Domain{};
  std::vector<std::string> IP{};
  std::string Port{};
  std::string Network{};
  std::string OutboundTag{};  // an OutboundTag

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The backend's form of a rule: the same values, "outbound_tag" in snake case.
struct RemoteRule {
  std::string Type{};
  std::vector<std::string> Domain{};
  std::vector<std::string> IP{};
  std::string Port{};
  std::string Network{};
  std::string OutboundTag{};

  friend bool operator==(const RemoteRule&, const RemoteRule&) = default;
};

struct Template {
  std::string DisplayName{};
  std::string DisplayDescription{};
  std::string EffectSummary{};
  std::string IconEmoji{};
  bool Recommended = false;
  bool DisplayHidden = false;
  std::string DisplayLocale{};
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::string Icon{};
  std::vector<Rule> Rules{};
  std::string DefaultOutbound{};  // "" means "proxy"
  // Taken from the local cache because the backend could not be asked; never serialised.
  bool DisplayFromCache = false;

  friend bool operator==(const Template&, const Template&) = default;
};

struct RemoteTemplate {
  std::string DisplayName{};
  std::string DisplayDescription{};
  std::string EffectSummary{};
  std::string IconEmoji{};
  bool Recommended = false;
  bool DisplayHidden = false;
  std::string DisplayLocale{};
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::string Icon{};
  std::vector<RemoteRule> Rules{};
  std::string DefaultOutbound{};

  friend bool operator==(const RemoteTemplate&, const RemoteTemplate&) = default;
};

// The user's routing choice ("routing-preferences.json").
struct RoutingPreferences {
  std::string Mode{};  // a Mode
  std::string SelectedTemplateID{};
  std::vector<Rule> UserRules{};  // written as null when empty
  // "template_unavailable" when the chosen template was replaced by the default; never stored.
  std::string TemplateFallbackReason{};

  friend bool operator==(const RoutingPreferences&, const RoutingPreferences&) = default;
};

// The 13 private, loopback, link-local, shared, multicast and broadcast ranges, in order.
const std::vector<std::string>& privateNetworkCIDRs();

// Host names of the backend's three API base URLs: primary, backup, CDN-fronted; the same build
// settings as the API client's built-in base URLs.
const std::vector<std::string>& ControlPlaneHosts();
// Each control-plane host as a domain condition: "domain:" + host.
const std::vector<std::string>& controlPlaneDomains();

base::Error DecodeJson(const base::Json& v, Rule& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, RemoteRule& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, Template& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, RemoteTemplate& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, RoutingPreferences& out, std::string_view path);

void to_json(base::OrderedJson& j, const Rule& v);
void to_json(base::OrderedJson& j, const RemoteRule& v);
void to_json(base::OrderedJson& j, const Template& v);
void to_json(base::OrderedJson& j, const RemoteTemplate& v);
void to_json(base::OrderedJson& j, const RoutingPreferences& v);

}  // namespace ormel::routing
