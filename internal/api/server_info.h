#pragma once
// The backend's record of one server, with the connection settings of either protocol. The
// JSON key "config" holds VLESS or WireGuard settings; which record it is read into depends on
// the protocol, and only the record's own decoder makes that choice.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::api {

struct ServerQuality {
  int64_t LatencyMs = 0;
  double Load = 0;
  double Score = 0;
  double UptimePercent = 0;
};

// Defaults and trimming belong to the configuration builder, not here.
struct VLESSConfig {
  std::string UUID{};
  std::string Flow{};
  std::string Security{};
  std::string SNI{};
  std::string PublicKey{};
  std::string ShortID{};
  std::string Fingerprint{};
};

// Holds the device's private key: format it only through String, which redacts it.
struct WireGuardConfig {
  std::string PrivateKey{};
  std::string Address{};
  std::string AddressCIDR{};
  std::string PresharedKey{};
  std::string PublicKey{};
  std::string DNS{};
  std::string AllowedIPs{};
  int64_t MTU = 0;
  int64_t PersistentKeepalive = 0;
  std::string Endpoint{};
  std::string WGQuick{};

  std::string String() const;
};

struct ServerNaming {
  std::string Prefix{};
  int64_t Index = 0;
  std::string IndexKind{};
  std::string ShortName{};
  std::string FullName{};
};

struct ServerLocation {
  std::string CountryCode{};
  std::string CountryName{};
  std::string City{};
  std::string CityLocalized{};
  std::string PrimaryText{};
  std::string SecondaryText{};
};

struct ServerReliability {
  std::optional<bool> NoticeRequired{};  // absent and false differ
  std::string NoticeCode{};
  std::string Title{};
  std::string Message{};
  std::string Level{};
};

struct ServerDisplay {
  int64_t SchemaVersion = 0;
  std::string Category{};
  std::string Infrastructure{};
  std::string AccessLevel{};
  std::string SectionKey{};
  std::string SectionTitle{};
  std::optional<ServerNaming> Naming{};
  std::optional<ServerLocation> Location{};
  std::optional<ServerReliability> Reliability{};
};

struct ServerCapabilities {
  std::optional<bool> FullRouting{};
};

struct ServerInfo {
  std::string ID{};
  std::string Name{};
  std::map<std::string, std::string> NameI18n{};
  std::string Country{};
  std::string CountryCode{};
  std::string City{};
  std::string Host{};
  int64_t Port = 0;
  std::string Protocol{};
  std::string Status{};
  int64_t Tier = 0;
  bool Locked = false;
  std::optional<ServerQuality> Quality{};
  VLESSConfig Config{};
  std::optional<ServerDisplay> Display{};
  std::optional<ServerCapabilities> Capabilities{};
  // Filled only by the decoder, only for a WireGuard server; never encoded.
  std::optional<WireGuardConfig> WireGuard{};

  bool IsWireGuard() const;
};

struct ServerProtocolEntry {
  std::string Protocol{};
  std::string NodeID{};
  int64_t Port = 0;
  std::string Status{};
  std::optional<VLESSConfig> Config{};  // VLESS settings whatever the protocol
};

struct GroupedServer {
  std::string ID{};
  std::string Name{};
  std::map<std::string, std::string> NameI18n{};
  std::string Country{};
  std::string CountryCode{};
  std::string City{};
  std::string Host{};
  int64_t Tier = 0;
  std::string Status{};
  bool Locked = false;
  std::string LockedReason{};
  std::optional<ServerQuality> Quality{};
  bool Recommended = false;
  std::vector<ServerProtocolEntry> Protocols{};
  std::vector<ServerInfo> Servers{};
  std::optional<ServerDisplay> Display{};
  std::vector<std::string> Alternates{};
};

// The first text that is non-empty after trimming white space, trimmed; "" when none.
std::string firstNonEmptyString(const std::vector<std::string_view>& values);

// One of the ten known reasons, trimmed and lower-cased; anything else is "other".
std::string NormalizeDisconnectReason(std::string_view reason);
// "wifi", "cellular" or "ethernet", trimmed and lower-cased; anything else is "unknown".
std::string NormalizeNetworkType(std::string_view type);

// Decoding: strict per value; the target is replaced as a whole only when decoding succeeds.
// A ServerInfo reads "config" as VLESS settings and, for a WireGuard server with a non-null
// "config", a second time as its WireGuard settings.
base::Error DecodeJson(const base::Json& v, ServerQuality& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, VLESSConfig& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, WireGuardConfig& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ServerNaming& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ServerLocation& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ServerReliability& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ServerDisplay& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ServerCapabilities& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ServerInfo& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ServerProtocolEntry& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, GroupedServer& out, std::string_view path);

// Decodes one server object from JSON text into out.
base::Error DecodeServerInfo(std::string_view text, ServerInfo& out);

// Field-by-field encoding; a ServerInfo never writes its WireGuard settings (and so never the
// private key): "config" is written from the VLESS settings.
void to_json(base::OrderedJson& j, const ServerQuality& v);
void to_json(base::OrderedJson& j, const VLESSConfig& v);
void to_json(base::OrderedJson& j, const ServerNaming& v);
void to_json(base::OrderedJson& j, const ServerLocation& v);
void to_json(base::OrderedJson& j, const ServerReliability& v);
void to_json(base::OrderedJson& j, const ServerDisplay& v);
void to_json(base::OrderedJson& j, const ServerCapabilities& v);
void to_json(base::OrderedJson& j, const ServerInfo& v);
void to_json(base::OrderedJson& j, const ServerProtocolEntry& v);
void to_json(base::OrderedJson& j, const GroupedServer& v);

}  // namespace ormel::api

template <>
struct fmt::formatter<ormel::api::WireGuardConfig> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ormel::api::WireGuardConfig& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
