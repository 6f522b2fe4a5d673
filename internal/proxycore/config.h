#pragma once
// The core's assembled configuration: the JSON document parsed and checked, with geo
// references resolved. Loading starts nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"

namespace ormel::proxycore {

// One app setting of the assembled configuration: a type name and serialised bytes. An
// instance builds a feature from each through the creator registered for its type.
struct TypedMessage {
  std::string type;
  std::string value;
};

// The type of the router settings (a RouterConfig, see rules.h).
inline constexpr std::string_view kRouterConfigType = "ormel.proxycore.RouterConfig";

struct SniffingConfig {
  bool enabled = false;
  std::vector<std::string> destOverride;
  bool routeOnly = false;
};

struct InboundConfig {
  std::string tag;
  std::string protocol;  // "socks" or "http"
  std::string listen = "127.0.0.1";
  uint16_t port = 0;     // 0 binds an ephemeral port
  SniffingConfig sniffing;
  bool socksUDP = false;
  std::string socksIP;
};

struct VlessUser {
  std::string id;
  std::array<uint8_t, 16> uuid{};
  std::string flow;
  std::string encryption = "none";
};

struct VlessServer {
  std::string address;
  uint16_t port = 0;
  std::vector<VlessUser> users;
};

// Parsed and checked; this core sends the VLESS stream over plain TCP whatever they say.
struct RealitySettings {
  std::string serverName;
  std::string fingerprint;
  std::string publicKey;
  std::array<uint8_t, 32> publicKeyBytes{};
  std::string shortId;
  std::string spiderX;
};

struct StreamSettings {
  std::string network = "tcp";
  std::string security = "none";
  RealitySettings reality;
};

struct OutboundConfig {
  std::string tag;
  std::string protocol;  // "freedom", "blackhole", "dns" or "vless"
  std::string sendThrough;
  std::string domainStrategy = "AsIs";  // freedom
  std::string blackholeResponse = "none";
  std::vector<VlessServer> vnext;
  StreamSettings stream;
};

struct LogConfig {
  std::string level = "warning";  // debug, info, warning, error, none
  bool access = true;
};

struct PolicyConfig {
  std::chrono::milliseconds handshake{4000};
  std::chrono::milliseconds connIdle{300000};
  std::chrono::milliseconds uplinkOnly{2000};
  std::chrono::milliseconds downlinkOnly{5000};
  bool statsInboundUplink = false;
  bool statsInboundDownlink = false;
  bool statsOutboundUplink = false;
  bool statsOutboundDownlink = false;
};

struct DNSConfig {
  std::string tag;
  std::vector<std::string> servers;
  std::string queryStrategy = "UseIP";
};

struct Config {
  LogConfig log;
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;
  std::vector<TypedMessage> app;  // the router settings, when the document has "routing"
  DNSConfig dns;
  PolicyConfig policy;
  bool stats = false;
};

struct LoadOptions {
  // Where geoip.dat and geosite.dat are; empty means $ORMEL_PROXYCORE_ASSET_DIR, else the
  // program folder (platform::ProgramDir).
  std::filesystem::path assetDir;
};

std::filesystem::path ResolveAssetDir(const LoadOptions& opts);

// Parses and checks the document. Errors name the place: "inbounds[1]: unknown protocol ...".
base::Result<Config> LoadConfig(std::string_view json, const LoadOptions& opts = {});

// The core's reading of a string list: an array of strings, or one string split at commas.
base::Result<std::vector<std::string>> ReadStringList(const nlohmann::json& v);

}  // namespace ormel::proxycore
