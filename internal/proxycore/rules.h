#pragma once
// Routing rules: the parser of one JSON field rule, the matching condition built from it, and
// the router settings (domain strategy and rules) carried as a TypedMessage.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/proxycore/config.h"
#include "internal/proxycore/geodata.h"
#include "internal/proxycore/link.h"

namespace ormel::proxycore {

struct DomainMatch {
  DomainType type = DomainType::kPlain;
  std::string value;
};

// An address group: the plain CIDRs of a rule member form one group without a code, each
// "geoip:" reference one more.
struct IPGroup {
  std::string code;
  std::vector<base::Prefix> cidrs;
  bool reverseMatch = false;
};

struct PortRange {
  uint16_t from = 0;
  uint16_t to = 0;
};

struct RoutingRule {
  std::string tag;  // "ruleTag"
  std::string outboundTag;
  std::string balancerTag;
  std::vector<DomainMatch> domains;
  std::vector<IPGroup> ip;
  std::vector<IPGroup> sourceIP;
  std::vector<IPGroup> localIP;
  std::vector<PortRange> ports;
  std::vector<PortRange> sourcePorts;
  std::vector<PortRange> localPorts;
  std::vector<Network> networks;
  std::vector<std::string> inboundTags;
  std::vector<std::string> users;
  std::vector<std::string> protocols;
  std::map<std::string, std::string> attrs;
};

struct RouterConfig {
  std::string domainStrategy = "AsIs";  // "AsIs", "IPIfNonMatch" or "IPOnDemand"
  std::vector<RoutingRule> rules;
};

// Reads geo groups from a folder, each file parsed once per source.
class GeoSource {
 public:
  explicit GeoSource(std::filesystem::path dir) : files_(std::move(dir)) {}
  base::Result<IPGroup> IP(std::string_view code);
  base::Result<std::vector<DomainMatch>> Site(std::string_view selector);

 private:
  GeoFiles files_;
};

// A geo group as the rule's condition matches it (the files' types and values are checked
// when they are read; domain values other than patterns in lower case).
IPGroup ToIPGroup(const GeoIPEntry& e);
std::vector<DomainMatch> ToDomainMatches(const std::vector<GeoDomain>& domains);

// Parses one rule object ("type" "field", conditions, "outboundTag"/"balancerTag",
// "ruleTag"). "geoip:"/"geosite:" entries are read through geo; "ext:" entries are refused.
// A rule without any condition is refused, as is one without a target.
base::Result<RoutingRule> ParseRule(const nlohmann::json& rule, GeoSource& geo);
base::Result<RoutingRule> ParseRule(std::string_view ruleJson, GeoSource& geo);

// What a rule's condition looks at for one connection.
struct RoutingContext {
  std::string inboundTag;
  Destination source;
  Destination local;
  Destination target;
  std::string sniffedDomain;
  std::string protocol;
  std::string user;
  std::map<std::string, std::string> attributes;
  // Addresses of a domain target, once the router resolved it.
  std::vector<base::Addr> resolvedIPs;

  // The domain matched by domain conditions: the sniffed one, else the target's.
  const std::string& Domain() const { return sniffedDomain.empty() ? target.domain : sniffedDomain; }
};

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Apply(const RoutingContext& ctx) const = 0;
  // True when the condition looks at the target address (so a domain target may need a lookup).
  virtual bool NeedsTargetIP() const { return false; }
};

// Builds the matching condition (all members must match; a member matches when any entry
// does). Fails on a regular expression RE2 refuses.
base::Result<std::shared_ptr<const Condition>> BuildCondition(const RoutingRule& rule);

// Parses the "routing" section.
base::Result<RouterConfig> ParseRouterSection(const nlohmann::json& routing, GeoSource& geo);

// The serialised form carried in a TypedMessage of type kRouterConfigType.
std::string SerializeRouterConfig(const RouterConfig& cfg);
base::Result<RouterConfig> ParseRouterConfig(std::string_view bytes);
TypedMessage RouterConfigMessage(const RouterConfig& cfg);

}  // namespace ormel::proxycore
