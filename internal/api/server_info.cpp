/*
 * Converts the backend's server records from JSON and back, and normalizes the short texts that go
 * with them. Each decoder lists its keys on an ObjectReader and each encoder on an ObjectWriter,
 * whose calls fix the key order; nested records go through their own overloads. ServerInfo
 * differs: its protocol must be known before "config" can also be read as WireGuard settings. The
 * two directions are not symmetric, since those settings are read but not written back.
 */
#include "internal/api/server_info.h"

#include <array>

#include "internal/base/text.h"

namespace ormel::api {

using base::Error;
using base::Json;
using base::ObjectReader;
using base::ObjectWriter;
using base::OrderedJson;

std::string WireGuardConfig::String() const {
  return "WireGuardConfig{endpoint=" + Endpoint + ", address=" + firstNonEmptyString({AddressCIDR, Address}) +
         ", private_key=<redacted>}";
}

// Tolerates case and outer spaces, so " WireGuard " matches, but Protocol itself stays as it was
// sent. Compare through this method, not with ==, to agree with the decoder's choice of settings.
bool ServerInfo::IsWireGuard() const { return base::EqualFold(base::TrimSpace(Protocol), "wireguard"); }

std::string firstNonEmptyString(const std::vector<std::string_view>& values) {
  for (auto v : values) {
    // The trimmed text is both tested and returned, so {"  ", " a "} gives "a". The result is a
    // string of its own and does not depend on the views passed in.
    std::string t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

std::string NormalizeDisconnectReason(std::string_view reason) {
  // Entries must be lower case, because the reason is folded before the comparison. The size must
  // equal the number of entries: a size too large would leave empty views at the end, and an empty
  // reason would then match one and come back as "" instead of "other".
  static constexpr std::array<std::string_view, 10> kKnown = {
      "user",           "other",          "stalled",        "auto_switch",     "probe_failed",
      "app_background", "quota_exceeded", "system_revoked", "network_changed", "session_expired"};
  std::string r = base::CaseFold(base::TrimSpace(reason));
  for (auto k : kKnown) {
    if (r == k) return r;
  }
  return "other";
}

std::string NormalizeNetworkType(std::string_view type) {
  std::string t = base::CaseFold(base::TrimSpace(type));
  // For example, "WiFi " gives "wifi", while "5g" and an empty text both give "unknown".
  if (t == "wifi" || t == "cellular" || t == "ethernet") return t;
  return "unknown";
}

// ---- decoding

using base::DecodeFresh;

Error DecodeJson(const Json& v, ServerQuality& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, ServerQuality& q) {
    r.Get("latency_ms", q.LatencyMs).Get("load", q.Load).Get("score", q.Score).Get("uptime_percent", q.UptimePercent);
  });
}

// Also runs on the "config" of a WireGuard server. Keys it does not list, such as private_key, are
// passed over, but public_key is in both lists and ends up in both records.
Error DecodeJson(const Json& v, VLESSConfig& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, VLESSConfig& c) {
    r.Get("uuid", c.UUID)
        .Get("flow", c.Flow)
        .Get("security", c.Security)
        .Get("sni", c.SNI)
        .Get("public_key", c.PublicKey)
        .Get("short_id", c.ShortID)
        .Get("fingerprint", c.Fingerprint);
  });
}

// dns and allowed_ips are single strings, so a JSON list in either is an error. A missing mtu or
// persistent_keepalive stays 0, which the record cannot tell from a 0 that was sent.
Error DecodeJson(const Json& v, WireGuardConfig& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, WireGuardConfig& c) {
    r.Get("private_key", c.PrivateKey)
        .Get("address", c.Address)
        .Get("address_cidr", c.AddressCIDR)
        .Get("preshared_key", c.PresharedKey)
        .Get("public_key", c.PublicKey)
        .Get("dns", c.DNS)
        .Get("allowed_ips", c.AllowedIPs)
        .Get("mtu", c.MTU)
        .Get("persistent_keepalive", c.PersistentKeepalive)
        .Get("endpoint", c.Endpoint)
        .Get("wg_quick", c.WGQuick);
  });
}

Error DecodeJson(const Json& v, ServerNaming& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, ServerNaming& n) {
    r.Get("prefix", n.Prefix)
        .Get("index", n.Index)
        .Get("index_kind", n.IndexKind)
        .Get("short_name", n.ShortName)
        .Get("full_name", n.FullName);
  });
}

Error DecodeJson(const Json& v, ServerLocation& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, ServerLocation& l) {
    r.Get("country_code", l.CountryCode)
        .Get("country_name", l.CountryName)
        .Get("city", l.City)
        .Get("city_localized", l.CityLocalized)
        .Get("primary_text", l.PrimaryText)
        .Get("secondary_text", l.SecondaryText);
  });
}

// notice_required goes into an optional, so an explicit false stays apart from a missing key; a
// plain bool would merge the two.
Error DecodeJson(const Json& v, ServerReliability& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, ServerReliability& x) {
    r.Get("notice_required", x.NoticeRequired)
        .Get("notice_code", x.NoticeCode)
        .Get("title", x.Title)
        .Get("message", x.Message)
        .Get("level", x.Level);
  });
}

// naming, location and reliability are optional records: a missing or null one leaves no value,
// while an empty object gives a record with default fields. Check has_value before reading them.
Error DecodeJson(const Json& v, ServerDisplay& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, ServerDisplay& d) {
    r.Get("schema_version", d.SchemaVersion)
        .Get("category", d.Category)
        .Get("infrastructure", d.Infrastructure)
        .Get("access_level", d.AccessLevel)
        .Get("section_key", d.SectionKey)
        .Get("section_title", d.SectionTitle)
        .Get("naming", d.Naming)
        .Get("location", d.Location)
        .Get("reliability", d.Reliability);
  });
}

Error DecodeJson(const Json& v, ServerCapabilities& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, ServerCapabilities& c) { r.Get("full_routing", c.FullRouting); });
}

// Written out instead of using DecodeFresh, because the second reading of "config" needs the
// decoded protocol and the JSON value together. With protocol "wireguard" and a config of
// {"private_key":"k","mtu":1280}, Config stays at its defaults and WireGuard holds an MTU of 1280;
// with "vless", WireGuard has no value.
Error DecodeJson(const Json& v, ServerInfo& out, std::string_view path) {
  // Every field is read into a fresh record, so nothing of what out held survives.
  ServerInfo s;
  ObjectReader r(v, path);
  r.Get("id", s.ID)
      .Get("name", s.Name)
      .Get("name_i18n", s.NameI18n)
      .Get("country", s.Country)
      .Get("country_code", s.CountryCode)
      .Get("city", s.City)
      .Get("host", s.Host)
      .Get("port", s.Port)
      .Get("protocol", s.Protocol)
      .Get("status", s.Status)
      .Get("tier", s.Tier)
      .Get("locked", s.Locked)
      .Get("quality", s.Quality)
      .Get("config", s.Config)
      .Get("display", s.Display)
      .Get("capabilities", s.Capabilities);
  // The reader keeps an error from the chain until it is asked for. This check must come before
  // Protocol is used, since after a failure the fields of s cannot be relied on.
  if (Error e = r.Err()) return e;

  if (s.IsWireGuard() && v.is_object()) {
    auto it = v.find("config");
    // A missing or null "config" leaves WireGuard without a value instead of with an empty record,
    // so IsWireGuard being true does not mean that the settings are there.
    if (it != v.end() && !it->is_null()) {
      WireGuardConfig wg;
      // The path is extended by hand because this reading bypasses the reader; without it, an
      // error would not say that the bad value lies under "config". A failure here rejects the
      // whole server.
      if (Error e = DecodeJson(*it, wg, base::json_detail::member(path, "config"))) return e;
      s.WireGuard = std::move(wg);
    }
  }
  // The one write to out, after the last step that can fail: on an error the caller keeps its old
  // record.
  out = std::move(s);
  return {};
}

// A WireGuard entry gets no WireGuard settings here, because Config is read as VLESS settings for
// any protocol.
Error DecodeJson(const Json& v, ServerProtocolEntry& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, ServerProtocolEntry& p) {
    r.Get("protocol", p.Protocol).Get("node_id", p.NodeID).Get("port", p.Port).Get("status", p.Status).Get("config", p.Config);
  });
}

// The elements of "servers" are ServerInfo records, so this is where a group's WireGuard settings
// come from; its "protocols" entries do not carry them.
Error DecodeJson(const Json& v, GroupedServer& out, std::string_view path) {
  return DecodeFresh(v, out, path, [](ObjectReader& r, GroupedServer& g) {
    r.Get("id", g.ID)
        .Get("name", g.Name)
        .Get("name_i18n", g.NameI18n)
        .Get("country", g.Country)
        .Get("country_code", g.CountryCode)
        .Get("city", g.City)
        .Get("host", g.Host)
        .Get("tier", g.Tier)
        .Get("status", g.Status)
        .Get("locked", g.Locked)
        .Get("locked_reason", g.LockedReason)
        .Get("quality", g.Quality)
        .Get("recommended", g.Recommended)
        .Get("protocols", g.Protocols)
        .Get("servers", g.Servers)
        .Get("display", g.Display)
        .Get("alternates", g.Alternates);
  });
}

Error DecodeServerInfo(std::string_view text, ServerInfo& out) {
  auto doc = base::Parse(text);
  // A parse error returns before out is touched, so bad text, like a bad value, leaves the old
  // record in place.
  if (!doc) return doc.error();
  return DecodeJson(*doc, out, {});
}

// ---- encoding

void to_json(OrderedJson& j, const ServerQuality& v) {
  j = ObjectWriter()
          .SetOmitEmpty("latency_ms", v.LatencyMs)
          .SetOmitEmpty("load", v.Load)
          .SetOmitEmpty("score", v.Score)
          .SetOmitEmpty("uptime_percent", v.UptimePercent)
          .Take();
}

// uuid is written even when empty, so default settings encode as {"uuid":""}.
void to_json(OrderedJson& j, const VLESSConfig& v) {
  j = ObjectWriter()
          .Set("uuid", v.UUID)
          .SetOmitEmpty("flow", v.Flow)
          .SetOmitEmpty("security", v.Security)
          .SetOmitEmpty("sni", v.SNI)
          .SetOmitEmpty("public_key", v.PublicKey)
          .SetOmitEmpty("short_id", v.ShortID)
          .SetOmitEmpty("fingerprint", v.Fingerprint)
          .Take();
}

void to_json(OrderedJson& j, const ServerNaming& v) {
  j = ObjectWriter()
          .SetOmitEmpty("prefix", v.Prefix)
          .SetOmitEmpty("index", v.Index)
          .SetOmitEmpty("index_kind", v.IndexKind)
          .SetOmitEmpty("short_name", v.ShortName)
          .SetOmitEmpty("full_name", v.FullName)
          .Take();
}

void to_json(OrderedJson& j, const ServerLocation& v) {
  j = ObjectWriter()
          .SetOmitEmpty("country_code", v.CountryCode)
          .SetOmitEmpty("country_name", v.CountryName)
          .SetOmitEmpty("city", v.City)
          .SetOmitEmpty("city_localized", v.CityLocalized)
          .SetOmitEmpty("primary_text", v.PrimaryText)
          .SetOmitEmpty("secondary_text", v.SecondaryText)
          .Take();
}

void to_json(OrderedJson& j, const ServerReliability& v) {
  j = ObjectWriter()
          .SetOmitEmpty("notice_required", v.NoticeRequired)
          .SetOmitEmpty("notice_code", v.NoticeCode)
          .SetOmitEmpty("title", v.Title)
          .SetOmitEmpty("message", v.Message)
          .SetOmitEmpty("level", v.Level)
          .Take();
}

void to_json(OrderedJson& j, const ServerDisplay& v) {
  j = ObjectWriter()
          .SetOmitEmpty("schema_version", v.SchemaVersion)
          .SetOmitEmpty("category", v.Category)
          .SetOmitEmpty("infrastructure", v.Infrastructure)
          .SetOmitEmpty("access_level", v.AccessLevel)
          .SetOmitEmpty("section_key", v.SectionKey)
          .SetOmitEmpty("section_title", v.SectionTitle)
          .SetOmitEmpty("naming", v.Naming)
          .SetOmitEmpty("location", v.Location)
          .SetOmitEmpty("reliability", v.Reliability)
          .Take();
}

void to_json(OrderedJson& j, const ServerCapabilities& v) {
  j = ObjectWriter().SetOmitEmpty("full_routing", v.FullRouting).Take();
}

// The keys written with Set stay even when empty: a default ServerInfo gives id, name, host, port,
// protocol and config, the last as {"uuid":""}. For a WireGuard server, config still comes from
// the VLESS settings, so encoding and decoding again does not bring its WireGuard settings back.
void to_json(OrderedJson& j, const ServerInfo& v) {
  j = ObjectWriter()
          .Set("id", v.ID)
          .Set("name", v.Name)
          .SetOmitEmpty("name_i18n", v.NameI18n)
          .SetOmitEmpty("country", v.Country)
          .SetOmitEmpty("country_code", v.CountryCode)
          .SetOmitEmpty("city", v.City)
          .Set("host", v.Host)
          .Set("port", v.Port)
          .Set("protocol", v.Protocol)
          .SetOmitEmpty("status", v.Status)
          .SetOmitEmpty("tier", v.Tier)
          .SetOmitEmpty("locked", v.Locked)
          .SetOmitEmpty("quality", v.Quality)
          .Set("config", v.Config)
          .SetOmitEmpty("display", v.Display)
          .SetOmitEmpty("capabilities", v.Capabilities)
          .Take();
}

// Unlike in ServerInfo, config is optional here and its key disappears when there is none.
void to_json(OrderedJson& j, const ServerProtocolEntry& v) {
  j = ObjectWriter()
          .Set("protocol", v.Protocol)
          .Set("node_id", v.NodeID)
          .Set("port", v.Port)
          .SetOmitEmpty("status", v.Status)
          .SetOmitEmpty("config", v.Config)
          .Take();
}

// A default group encodes as {"name":""}, since name alone is written unconditionally. Empty lists
// and a false locked or recommended vanish, and decoding gives the same defaults back.
void to_json(OrderedJson& j, const GroupedServer& v) {
  j = ObjectWriter()
          .SetOmitEmpty("id", v.ID)
          .Set("name", v.Name)
          .SetOmitEmpty("name_i18n", v.NameI18n)
          .SetOmitEmpty("country", v.Country)
          .SetOmitEmpty("country_code", v.CountryCode)
          .SetOmitEmpty("city", v.City)
          .SetOmitEmpty("host", v.Host)
          .SetOmitEmpty("tier", v.Tier)
          .SetOmitEmpty("status", v.Status)
          .SetOmitEmpty("locked", v.Locked)
          .SetOmitEmpty("locked_reason", v.LockedReason)
          .SetOmitEmpty("quality", v.Quality)
          .SetOmitEmpty("recommended", v.Recommended)
          .SetOmitEmpty("protocols", v.Protocols)
          .SetOmitEmpty("servers", v.Servers)
          .SetOmitEmpty("display", v.Display)
          .SetOmitEmpty("alternates", v.Alternates)
          .Take();
}

}  // namespace ormel::api
