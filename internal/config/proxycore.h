#pragma once
// The proxy-core document: the connection settings of one VLESS/REALITY server and a routing
// section become the complete JSON document that the tunnel service's core runs. It is written
// compact with the members of every object in ascending byte order. The service rewrites the
// routing and DNS sections of a running document with applyLANRouting, prependDNSRule and
// dnsServers, so those three must give the same result on any document Build wrote.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server_info.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::config {

// Names inside the document that the service relies on.
inline constexpr std::string_view kInboundSocks = "local-socks-proxy";
inline constexpr std::string_view kInboundHTTP = "local-http-proxy";
inline constexpr std::string_view kInboundQualityProbe = "quality-probe";
inline constexpr std::string_view kOutboundProxy = "proxy";
inline constexpr std::string_view kOutboundDirect = "direct";
inline constexpr std::string_view kOutboundBlock = "block";
inline constexpr std::string_view kOutboundDNS = "dns-out";
inline constexpr std::string_view kInternalDNSTag = "ormel-internal-dns";
inline constexpr std::string_view kRuleTagQualityProbe = "ormel-quality-probe";
inline constexpr std::string_view kRuleTagInternalDNS = "ormel-internal-dns";
inline constexpr std::string_view kRuleTagDNS = "ormel-dns";
inline constexpr std::string_view kRuleTagLANOnLink = "ormel-lan-onlink";
// Every rule the program adds around the routing section has a tag with this prefix.
inline constexpr std::string_view kRuleTagPrefix = "ormel-";

inline constexpr std::string_view kDefaultListen = "127.0.0.1";
inline constexpr int kDefaultProxyPort = 10808;

// Invalid connection settings; the error text is the text itself.
class InvalidConfigError : public base::ErrorNode {
 public:
  explicit InvalidConfigError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_{};
};
base::Error errInvalidConfig(std::string text);
bool IsInvalidConfig(const base::Error& err);

// The settings of one proxy server; never serialised by itself.
struct ProxyCoreConnectionConfig {
  std::string ServerAddress{};
  int64_t ServerPort = 0;
  std::string UUID{};
  std::string Flow{};
  std::string Security{};
  std::string SNI{};
  std::string PublicKey{};
  std::string ShortID{};
  std::string Fingerprint{};

  // An InvalidConfigError for the first failing check; no trimming here.
  base::Error Validate() const;
};

// The trimmed VLESS settings of a backend server record, with the default flow, security and
// fingerprint for empty ones.
base::Result<ProxyCoreConnectionConfig> FromServerInfo(const api::ServerInfo& server);

// The local side of the document; the zero value is usable.
struct ProxyCoreBuilder {
  std::optional<bool> AllowLAN{};  // unset: no LAN rules are written
  bool KillSwitch = false;
  std::vector<std::string> LocalNetworkPrefixes{};  // used only with the kill switch on and LAN allowed
  std::vector<std::string> LocalDNSSearchDomains{};
  std::string LocalProxyListen{};  // "" means 127.0.0.1
  int LocalProxyPort = 0;        // 0 means 10808
  std::vector<std::string> DNSServers{};
  std::string DirectSendThrough{};

  // The whole document, or the first Validate error and no document. Without a routing
  // section (nullopt or JSON null) the "rules" mode with the "bypass-cn" template is used.
  base::Result<std::string> Build(const ProxyCoreConnectionConfig& conn,
                                  std::optional<base::Json> routing = std::nullopt) const;

  // The "servers" of the DNS section.
  base::Json dnsServers() const;
  // The routing section after the LAN step and, with the kill switch on, with every "direct"
  // rule but the LAN control, loopback and on-link ones sent to the proxy.
  base::Json applyLANRouting(base::Json section) const;
};

// The internal-DNS and DNS-port rules followed by the rule objects of rules (other values are
// dropped; anything but a list gives the two rules alone). Earlier copies are not looked for.
base::Json prependDNSRule(base::Json rules);

// The quality-probe rule followed by prependDNSRule of rules: the head of every document's rules.
base::Json prependServiceRules(base::Json rules);

// The "proxy" outbound.
base::Json proxyOutbound(std::string_view address, int64_t port, std::string_view uuid, std::string_view flow,
                         std::string_view security, std::string_view sni, std::string_view publicKey,
                         std::string_view shortID, std::string_view fingerprint);

}  // namespace ormel::config
