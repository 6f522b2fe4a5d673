/*
 * Turns the settings of one VLESS server and a routing section into the JSON text the proxy core
 * runs. FromServerInfo cleans up a backend record; Build checks the settings, takes the given
 * routing section or makes the default one, and writes the rest of the document around it. The LAN
 * and kill-switch step runs before the service rules are put in front, so the quality-probe and
 * DNS rules end up ahead of the LAN rules. AllowLAN drives both the routing rules and the DNS
 * section.
 */
#include "internal/config/proxycore.h"

#include "internal/base/text.h"
#include "internal/routing/policy.h"
#include "internal/routing/templates.h"

namespace ormel::config {

using base::Error;
using base::Json;

Error errInvalidConfig(std::string text) { return base::errors::Make<InvalidConfigError>(std::move(text)); }

bool IsInvalidConfig(const Error& err) { return base::errors::As<InvalidConfigError>(err) != nullptr; }

// FromServerInfo does not look at the public key, so a record with neither security nor key
// becomes "reality" without a key and is refused here. The empty Error at the end tests as false,
// which Build relies on.
Error ProxyCoreConnectionConfig::Validate() const {
  if (ServerAddress.empty()) return errInvalidConfig("server address is required");
  if (ServerPort < 1 || ServerPort > 65535) return errInvalidConfig("server port is out of range");
  if (UUID.empty()) return errInvalidConfig("uuid is required");
  if (Security == "reality" && PublicKey.empty()) return errInvalidConfig("reality public key is required");
  return {};
}

base::Result<ProxyCoreConnectionConfig> FromServerInfo(const api::ServerInfo& server) {
  if (base::CaseFold(base::TrimSpace(server.Protocol)) != "vless") {
    return base::Fail(base::errors::Errorf("unsupported protocol: {}", server.Protocol));
  }
  std::string host = base::TrimSpace(server.Host);
  if (host.empty()) return base::Fail(base::errors::New("server host is required"));
  if (server.Port < 1 || server.Port > 65535) {
    return base::Fail(base::errors::Errorf("server port out of range: {}", server.Port));
  }
  const api::VLESSConfig& v = server.Config;
  std::string uuid = base::TrimSpace(v.UUID);
  if (uuid.empty()) return base::Fail(base::errors::New("vless uuid is required"));

  // Runs after trimming, so a flow of " " becomes the default and " none " stays "none". SNI,
  // PublicKey and ShortID have no default and may stay empty.
  auto orDefault = [](std::string s, std::string_view def) { return s.empty() ? std::string(def) : s; };
  ProxyCoreConnectionConfig c;
  c.ServerAddress = std::move(host);
  c.ServerPort = server.Port;
  c.UUID = std::move(uuid);
  c.Flow = orDefault(base::TrimSpace(v.Flow), "xtls-rprx-vision");
  c.Security = orDefault(base::TrimSpace(v.Security), "reality");
  c.SNI = base::TrimSpace(v.SNI);
  c.PublicKey = base::TrimSpace(v.PublicKey);
  c.ShortID = base::TrimSpace(v.ShortID);
  c.Fingerprint = orDefault(base::TrimSpace(v.Fingerprint), "chrome");
  return c;
}

Json proxyOutbound(std::string_view address, int64_t port, std::string_view uuid, std::string_view flow,
                   std::string_view security, std::string_view sni, std::string_view publicKey,
                   std::string_view shortID, std::string_view fingerprint) {
  Json user = {{"id", uuid}, {"encryption", "none"}, {"flow", flow}};
  Json server = {{"address", address}, {"port", port}, {"users", Json::array({user})}};
  Json reality = {{"serverName", sni},
                  {"fingerprint", fingerprint},
                  {"publicKey", publicKey},
                  {"shortId", shortID},
                  {"spiderX", "/"}};
  return Json{{"tag", kOutboundProxy},
              {"protocol", "vless"},
              {"settings", {{"vnext", Json::array({server})}}},
              {"streamSettings", {{"network", "tcp"}, {"security", security}, {"realitySettings", reality}}}};
}

Json ProxyCoreBuilder::dnsServers() const {
  Json servers = Json::array();
  for (const auto& s : DNSServers) {
    if (!s.empty()) servers.push_back(s);
  }
  // Filled in before the LAN entry is considered, so a list of only empty strings gives the two
  // public resolvers with LAN allowed too.
  if (servers.empty()) servers = Json::array({"8.8.8.8", "1.1.1.1"});
  if (!AllowLAN.value_or(false)) return servers;

  Json domains = Json::array({"domain:local", "domain:lan", "domain:home.arpa"});
  for (const auto& d : LocalDNSSearchDomains) {
    if (!d.empty()) domains.push_back("domain:" + d);
  }
  // The local entry answers only for the listed domains: skipFallback keeps other names from
  // reaching it as a fallback, so they go to the servers after it.
  Json out = Json::array({Json{{"address", "localhost"}, {"domains", std::move(domains)}, {"skipFallback", true}}});
  for (auto& s : servers) out.push_back(std::move(s));
  return out;
}

Json prependDNSRule(Json rules) {
  Json out = Json::array({
      Json{{"ruleTag", kRuleTagInternalDNS},
           {"type", "field"},
           {"inboundTag", Json::array({kInternalDNSTag})},
           {"outboundTag", kOutboundProxy}},
      Json{{"ruleTag", kRuleTagDNS}, {"type", "field"}, {"port", "53"}, {"outboundTag", kOutboundDNS}},
  });
  if (rules.is_array()) {
    for (auto& r : rules) {
      if (r.is_object()) out.push_back(std::move(r));
    }
  }
  return out;
}

Json prependServiceRules(Json rules) {
  // Stands ahead of every other rule so that no user or LAN rule can send probe traffic elsewhere;
  // the tag is that of the third inbound Build writes.
  Json out = Json::array({Json{{"ruleTag", kRuleTagQualityProbe},
                               {"type", "field"},
                               {"inboundTag", Json::array({kInboundQualityProbe})},
                               {"outboundTag", kOutboundProxy}}});
  for (auto& r : prependDNSRule(std::move(rules))) out.push_back(std::move(r));
  return out;
}

Json ProxyCoreBuilder::applyLANRouting(Json section) const {
  Json applied = routing::ApplyLANPolicy(std::move(section), AllowLAN, LocalDNSSearchDomains);
  // Anything but an object becomes an empty one, so the lookup below and Build's indexing work on
  // whatever section came in.
  Json out = applied.is_object() ? std::move(applied) : Json::object();
  auto rules = out.find("rules");

  // The policy has just put its four head rules first whenever LAN is set.
  if (KillSwitch && AllowLAN.value_or(false) && rules != out.end() && rules->is_array() && rules->size() >= 4) {
    (*rules)[2]["outboundTag"] = kOutboundBlock;
    (*rules)[3]["outboundTag"] = kOutboundProxy;
    if (!LocalNetworkPrefixes.empty()) {
      Json onlink = {{"ruleTag", kRuleTagLANOnLink},
                     {"type", "field"},
                     {"ip", LocalNetworkPrefixes},
                     {"outboundTag", kOutboundDirect}};
      rules->insert(rules->begin() + 2, std::move(onlink));
    }
  }

  // With the kill switch on nothing leaves outside the tunnel but the backend's hosts, loopback
  // and the machine's own links. Every rule object counts, whatever the list was decoded from.
  if (KillSwitch && rules != out.end() && rules->is_array()) {
    for (auto& r : *rules) {
      if (!r.is_object()) continue;
      auto ob = r.find("outboundTag");
      if (ob == r.end() || !ob->is_string() || ob->get_ref<const std::string&>() != kOutboundDirect) continue;
      // The exemption goes by tag, not by position, so it also holds when AllowLAN is unset and
      // the section brought its own tagged rules. A direct rule without a string tag is always
      // rewritten.
      auto tag = r.find("ruleTag");
      if (tag != r.end() && tag->is_string()) {
        const auto& t = tag->get_ref<const std::string&>();
        if (t == routing::kLANControlTag || t == routing::kLANLoopbackTag || t == kRuleTagLANOnLink) continue;
      }
      *ob = kOutboundProxy;
    }
  }
  return out;
}

base::Result<std::string> ProxyCoreBuilder::Build(const ProxyCoreConnectionConfig& conn,
                                                  std::optional<Json> routingSection) const {
  if (Error e = conn.Validate()) return base::Fail(e);

  Json section;
  if (routingSection.has_value() && !routingSection->is_null()) {
    section = std::move(*routingSection);
  } else {
    routing::ConfigBuilder def;
    def.Mode = std::string(routing::ModeRules);
    def.Templates = routing::BuiltInTemplates();
    def.SelectedTemplateID = std::string(routing::DefaultTemplateID);
    section = def.Build();
  }
  section = applyLANRouting(std::move(section));
  auto current = section.find("rules");
  // Without "rules" a null goes in, the three service rules come out alone and the assignment
  // creates the member.
  section["rules"] = prependServiceRules(current != section.end() ? std::move(*current) : Json());

  const int port = LocalProxyPort != 0 ? LocalProxyPort : kDefaultProxyPort;
  const std::string listen = LocalProxyListen.empty() ? std::string(kDefaultListen) : LocalProxyListen;
  // With routeOnly the sniffed name serves the rules only and the connection keeps its original
  // destination. The probe inbound has no sniffing, as its rule matches the inbound tag alone.
  Json sniffing = {{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}, {"routeOnly", true}};
  Json inbounds = Json::array({
      Json{{"tag", kInboundSocks},
           {"listen", listen},
           {"port", port},
           {"protocol", "socks"},
           {"sniffing", sniffing},
           {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}},
      Json{{"tag", kInboundHTTP},
           {"listen", listen},
           {"port", port + 1},
           {"protocol", "http"},
           {"sniffing", sniffing},
           {"settings", Json::object()}},
      Json{{"tag", kInboundQualityProbe},
           {"listen", "127.0.0.1"},
           {"port", port + 2},
           {"protocol", "socks"},
           {"settings", {{"auth", "noauth"}, {"udp", false}}}},
  });

  Json direct = {{"tag", kOutboundDirect}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}};
  if (!DirectSendThrough.empty()) direct["sendThrough"] = DirectSendThrough;
  // The core sends traffic that no rule matches to the first outbound, so the proxy has to stay at
  // the head of this list.
  Json outbounds = Json::array({
      proxyOutbound(conn.ServerAddress, conn.ServerPort, conn.UUID, conn.Flow, conn.Security, conn.SNI,
                    conn.PublicKey, conn.ShortID, conn.Fingerprint),
      std::move(direct),
      Json{{"tag", kOutboundBlock}, {"protocol", "blackhole"}},
      Json{{"tag", kOutboundDNS}, {"protocol", "dns"}},
  });

  Json doc = Json::object();
  doc["log"] = {{"loglevel", "info"}};
  doc["stats"] = Json::object();
  doc["policy"] = {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
  doc["inbounds"] = std::move(inbounds);
  // The tag marks the core's own queries and is what the internal-DNS rule matches. With LAN
  // allowed, a name that matched the local entry's domains is not retried at the public servers.
  doc["dns"] = {{"tag", kInternalDNSTag},
                {"servers", dnsServers()},
                {"queryStrategy", "UseIP"},
                {"disableFallbackIfMatch", AllowLAN.value_or(false)}};
  doc["routing"] = std::move(section);
  doc["outbounds"] = std::move(outbounds);
  return base::Dump(doc);
}

}  // namespace ormel::config
