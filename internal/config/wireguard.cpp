/*
 * Turns a server record into a WireGuardTunnelConfig, checks it, and converts it to and from JSON.
 * WireGuardFromServerInfo picks the record's separate fields or its wg-quick text, fills in a
 * missing endpoint from the server's host and port, and then calls Validate. The two parsers check
 * the form of what they read but not that the result is complete, so a config taken straight from
 * ParseWGQuick may still lack keys or addresses. Decoding from JSON does not call Validate either.
 */
#include "internal/config/wireguard.h"

#include <array>
#include <limits>

#include "internal/base/base64.h"
#include "internal/base/text.h"

namespace ormel::config {

using base::Addr;
using base::Error;
using base::Fail;
using base::Json;
using base::OrderedJson;
using base::Prefix;
namespace errors = base::errors;

namespace {

// Limits one line of wg-quick text, counted without its line ending but with any comment.
constexpr size_t kMaxLineBytes = 65536;

// A decimal integer with an optional sign, as the system's integer parser reads it.
bool parseDecimal(std::string_view s, int64_t& out) {
  // The result is written only on success, so a caller's value survives a failed parse.
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Catches both empty text and a sign with no digits after it.
  if (i == s.size()) return false;
  // Accumulate negatively so that the smallest int64 fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Tests for overflow before it can happen. With v at -922337203685477580, a digit 8 gives a
    // bound of the same value and passes, reaching the smallest int64 exactly; a digit 9 gives
    // -922337203685477579, and v lies below it, so the text is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // The smallest int64 has no positive counterpart, so 9223372036854775808 without a minus sign
    // must fail here and not be negated.
    if (v == std::numeric_limits<int64_t>::min()) return false;
    v = -v;
  }
  out = v;
  return true;
}

std::string listText(const auto& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& it : items) {
    if (!first) out += ' ';
    first = false;
    out += it.String();
  }
  return out + "]";
}

}  // namespace

std::string firstNonEmpty(const std::vector<std::string_view>& values) {
  for (auto v : values) {
    std::string t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

// The short messages are meant to be prefixed by the caller with the name of the key. The optional
// flag excuses only an empty key; one that is present must still decode to 32 bytes.
Error validateWireGuardKey(std::string_view key, bool optional) {
  std::string k = base::TrimSpace(key);
  if (k.empty()) return optional ? Error() : errors::New("missing");
  auto raw = base::DecodeBase64Strict(k);
  if (!raw || raw->size() != 32) return errors::New("must be 32-byte base64");
  return {};
}

base::Result<std::vector<Prefix>> parsePrefixList(std::string_view text, bool allowBare) {
  std::vector<Prefix> out;
  for (const auto& part : base::Split(text, ",")) {
    std::string entry = base::TrimSpace(part);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string::npos) {
      auto p = base::ParsePrefix(entry);
      if (!p) return Fail(p.error());
      out.push_back(*p);
      continue;
    }
    if (!allowBare) return Fail(errors::Errorf("{} is not a prefix", base::Quote(entry)));
    auto a = base::ParseAddr(entry);
    if (!a) return Fail(a.error());
    out.push_back(base::PrefixFrom(a->WithZone(""), a->BitLen()));
  }
  if (out.empty()) return Fail(errors::New("empty"));
  return out;
}

// Unlike parsePrefixList, this returns an empty list for empty text, which makes DNS servers
// optional.
base::Result<std::vector<Addr>> parseAddrList(std::string_view text) {
  std::vector<Addr> out;
  for (const auto& part : base::Split(text, ",")) {
    std::string entry = base::TrimSpace(part);
    if (entry.empty()) continue;
    auto a = base::ParseAddr(entry);
    if (!a) return Fail(a.error());
    out.push_back(*a);
  }
  return out;
}

// Returns the first failure in a fixed order. Both limits of each range are allowed, and a
// keepalive of 0 passes.
Error WireGuardTunnelConfig::Validate() const {
  if (Error e = validateWireGuardKey(PrivateKey, false)) return errors::Errorf("wireguard private key: {}", e);
  if (Error e = validateWireGuardKey(Peer.PublicKey, false)) return errors::Errorf("wireguard public key: {}", e);
  if (Error e = validateWireGuardKey(Peer.PresharedKey, true)) {
    return errors::Errorf("wireguard preshared key: {}", e);
  }
  if (Addresses.empty()) return errors::New("wireguard address is required");
  if (Peer.AllowedIPs.empty()) return errors::New("wireguard allowed_ips is required");
  if (MTU < 576 || MTU > 65535) return errors::Errorf("wireguard mtu out of range: {}", MTU);
  if (Peer.PersistentKeepalive < 0 || Peer.PersistentKeepalive > 65535) {
    return errors::Errorf("wireguard keepalive out of range: {}", Peer.PersistentKeepalive);
  }
  auto hp = base::SplitHostPort(Peer.Endpoint);
  // The host only has to be non-blank; it is neither resolved nor checked as an address.
  if (!hp || base::TrimSpace(hp->first).empty()) return errors::New("wireguard endpoint must be host:port");
  int64_t port = 0;
  if (!parseDecimal(hp->second, port) || port < 1 || port > 65535) {
    return errors::New("wireguard endpoint port out of range");
  }
  return {};
}

bool WireGuardTunnelConfig::FullTunnel() const {
  for (const auto& p : Peer.AllowedIPs) {
    if (p.Addr().Is4() && p.Bits() == 0) return true;
  }
  return false;
}

// The private key is replaced by a fixed word, and the public and preshared keys are not
// mentioned. A new secret field must be kept out of this text by hand.
std::string WireGuardTunnelConfig::String() const {
  return fmt::format(
      "WireGuardTunnelConfig{{endpoint={} addresses={} dns={} mtu={} allowed={} keepalive={} private_key=<redacted>}}",
      Peer.Endpoint, listText(Addresses), listText(DNS), MTU, listText(Peer.AllowedIPs), Peer.PersistentKeepalive);
}

// Keys and endpoint are only trimmed here; the caller is expected to run Validate on the result.
base::Result<WireGuardTunnelConfig> wireGuardFromFields(const api::WireGuardConfig& f) {
  WireGuardTunnelConfig c;
  c.PrivateKey = base::TrimSpace(f.PrivateKey);
  c.Peer.PublicKey = base::TrimSpace(f.PublicKey);
  c.Peer.PresharedKey = base::TrimSpace(f.PresharedKey);
  c.Peer.Endpoint = base::TrimSpace(f.Endpoint);
  c.MTU = f.MTU;
  c.Peer.PersistentKeepalive = f.PersistentKeepalive;

  std::string cidr = base::TrimSpace(f.AddressCIDR);
  // AddressCIDR wins whenever it is not blank, and the two are never merged. Either may hold bare
  // addresses.
  auto addresses = parsePrefixList(cidr.empty() ? base::TrimSpace(f.Address) : cidr, true);
  if (!addresses) return Fail(errors::Errorf("wireguard address: {}", addresses.error()));
  c.Addresses = std::move(*addresses);

  auto dns = parseAddrList(base::TrimSpace(f.DNS));
  if (!dns) return Fail(errors::Errorf("wireguard dns: {}", dns.error()));
  c.DNS = std::move(*dns);

  std::string allowed = base::TrimSpace(f.AllowedIPs);
  auto allowedIPs = parsePrefixList(allowed.empty() ? std::string("0.0.0.0/0, ::/0") : allowed, false);
  if (!allowedIPs) return Fail(errors::Errorf("wireguard allowed_ips: {}", allowedIPs.error()));
  c.Peer.AllowedIPs = std::move(*allowedIPs);

  // Replaces only zero and negative values. An MTU of 300 stays as it is and is refused later by
  // Validate.
  if (c.MTU <= 0) c.MTU = kDefaultWireGuardMTU;
  return c;
}

// Reads line by line and remembers the current section. Repeated list keys add up, while a
// repeated single value replaces the earlier one. Unknown keys inside the two known sections are
// ignored, so files with further settings still load.
base::Result<WireGuardTunnelConfig> ParseWGQuick(std::string_view text) {
  WireGuardTunnelConfig c;
  std::string section;
  int peers = 0;
  auto invalid = [](const std::string& key) { return Fail(errors::Errorf("wg-quick: invalid {}", key)); };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moves past the line before any continue below, so the loop always advances. A last line
    // without a newline ends the text.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kMaxLineBytes) return Fail(errors::New("wg-quick: line too long"));

    // A comment may start anywhere in a line, so everything after the first "#" is lost, even
    // within a value.
    if (auto hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
    std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;

    if (line.front() == '[' && line.back() == ']') {
      // Section names are compared without regard to case or inner spaces, so "[ Peer ]" opens the
      // peer section.
      section = base::CaseFold(base::TrimSpace(std::string_view(line).substr(1, line.size() - 2)));
      if (section == "peer") {
        // The heading alone is counted, so a second one fails at once, even with nothing under it.
        if (++peers > 1) return Fail(errors::New("wg-quick: more than one peer"));
      }
      continue;
    }

    // Splitting at the first "=" keeps the padding of base64 keys: "PublicKey = abc=" gives the
    // value "abc=".
    auto eq = line.find('=');
    if (eq == std::string::npos) return Fail(errors::New("wg-quick: malformed line"));
    std::string key = base::CaseFold(base::TrimSpace(std::string_view(line).substr(0, eq)));
    std::string value = base::TrimSpace(std::string_view(line).substr(eq + 1));

    if (section == "interface") {
      if (key == "privatekey") {
        c.PrivateKey = value;
      } else if (key == "address") {
        auto p = parsePrefixList(value, true);
        if (!p) return invalid(key);
        c.Addresses.insert(c.Addresses.end(), p->begin(), p->end());
      } else if (key == "dns") {
        auto a = parseAddrList(value);
        if (!a) return invalid(key);
        c.DNS.insert(c.DNS.end(), a->begin(), a->end());
      } else if (key == "mtu") {
        if (!parseDecimal(value, c.MTU)) return invalid(key);
      }
    } else if (section == "peer") {
      if (key == "publickey") {
        c.Peer.PublicKey = value;
      } else if (key == "presharedkey") {
        c.Peer.PresharedKey = value;
      } else if (key == "endpoint") {
        c.Peer.Endpoint = value;
      } else if (key == "allowedips") {
        auto p = parsePrefixList(value, false);
        if (!p) return invalid(key);
        c.Peer.AllowedIPs.insert(c.Peer.AllowedIPs.end(), p->begin(), p->end());
      } else if (key == "persistentkeepalive") {
        // The word "off" is accepted in any case and stored as 0, the value that JSON output
        // leaves out.
        if (base::EqualFold(value, "off")) {
          c.Peer.PersistentKeepalive = 0;
        } else if (!parseDecimal(value, c.Peer.PersistentKeepalive)) {
          return invalid(key);
        }
      }
    } else {
      // Reached for a key before the first heading and for one under an unknown heading. An
      // unknown heading with no keys below it passes.
      return Fail(errors::New("wg-quick: key outside section"));
    }
  }
  // More than one peer has already been refused, so this catches text with no peer section.
  if (peers != 1) return Fail(errors::New("wg-quick: exactly one peer is required"));
  if (c.MTU <= 0) c.MTU = kDefaultWireGuardMTU;
  return c;
}

base::Result<WireGuardTunnelConfig> WireGuardFromServerInfo(const api::ServerInfo& server) {
  if (!server.IsWireGuard()) return Fail(errors::Errorf("unsupported protocol: {}", server.Protocol));
  if (!server.WireGuard) return Fail(errors::New("wireguard config is missing"));
  const api::WireGuardConfig& wg = *server.WireGuard;

  base::Result<WireGuardTunnelConfig> built;
  // The separate fields are used only when both keys and some address are there. Once chosen they
  // are final: if they fail to parse, that error is returned and the wg-quick text is not tried.
  if (!base::TrimSpace(wg.PrivateKey).empty() && !base::TrimSpace(wg.PublicKey).empty() &&
      !firstNonEmpty({wg.AddressCIDR, wg.Address}).empty()) {
    built = wireGuardFromFields(wg);
  } else if (!base::TrimSpace(wg.WGQuick).empty()) {
    built = ParseWGQuick(wg.WGQuick);
  } else {
    return Fail(errors::New("wireguard config is not provisioned"));
  }
  if (!built) return built;

  // An endpoint from the config itself takes precedence, even a malformed one, which Validate then
  // refuses. The server's host and port are checked only when they are needed.
  if (built->Peer.Endpoint.empty()) {
    std::string host = base::TrimSpace(server.Host);
    if (host.empty() || server.Port < 1 || server.Port > 65535) {
      return Fail(errors::New("wireguard endpoint is required"));
    }
    built->Peer.Endpoint = base::JoinHostPort(host, std::to_string(server.Port));
  }
  // Has to follow the endpoint fallback, since a config without an endpoint would fail.
  if (Error e = built->Validate()) return Fail(e);
  return built;
}

// ---- JSON

namespace {

std::vector<std::string> prefixTexts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  out.reserve(ps.size());
  // An invalid prefix is written as empty text, which decodePrefixes turns back into a default
  // one, so the list keeps its length and order.
  for (const auto& p : ps) out.push_back(p.IsValid() ? p.String() : std::string());
  return out;
}

// An empty text is the zero value, as it was written.
Error decodePrefixes(const std::vector<std::string>& texts, std::vector<Prefix>& out) {
  // Collecting into a local list leaves the caller's list as it was when a later text is bad.
  std::vector<Prefix> ps;
  for (const auto& t : texts) {
    if (t.empty()) {
      ps.emplace_back();
      continue;
    }
    auto p = base::ParsePrefix(t);
    if (!p) return p.error();
    ps.push_back(*p);
  }
  out = std::move(ps);
  return {};
}

}  // namespace

void to_json(OrderedJson& j, const WireGuardPeer& p) {
  // The order of the calls is the order of the members in the output. The preshared key and
  // keepalive are left out when empty or 0.
  j = base::ObjectWriter()
          .Set("public_key", p.PublicKey)
          .SetOmitEmpty("preshared_key", p.PresharedKey)
          .Set("endpoint", p.Endpoint)
          .Set("allowed_ips", prefixTexts(p.AllowedIPs))
          .SetOmitEmpty("persistent_keepalive", p.PersistentKeepalive)
          .Take();
}

void to_json(OrderedJson& j, const WireGuardTunnelConfig& c) {
  std::vector<std::string> dns;
  for (const auto& a : c.DNS) dns.push_back(a.IsValid() ? a.String() : std::string());
  j = base::ObjectWriter()
          .Set("private_key", c.PrivateKey)
          .Set("addresses", prefixTexts(c.Addresses))
          .SetOmitEmpty("dns", dns)
          .SetOmitEmpty("mtu", c.MTU)
          .Set("peer", c.Peer)
          .Take();
}

// Unlike String, this text carries the keys in full, as it has to be decoded again.
std::string EncodeWireGuardConfig(const WireGuardTunnelConfig& c) {
  OrderedJson j;
  to_json(j, c);
  return base::Dump(j);
}

Error DecodeJson(const Json& v, WireGuardPeer& out, std::string_view path) {
  WireGuardPeer p;
  std::vector<std::string> allowed;
  base::ObjectReader r(v, path);
  r.Get("public_key", p.PublicKey)
      .Get("preshared_key", p.PresharedKey)
      .Get("endpoint", p.Endpoint)
      .Get("allowed_ips", allowed)
      .Get("persistent_keepalive", p.PersistentKeepalive);
  // Errors of the member reads gather in the reader and must be checked before the texts are used
  // as prefixes.
  if (Error e = r.Err()) return e;
  if (Error e = decodePrefixes(allowed, p.AllowedIPs)) return e;
  out = std::move(p);
  return {};
}

Error DecodeJson(const Json& v, WireGuardTunnelConfig& out, std::string_view path) {
  WireGuardTunnelConfig c;
  std::vector<std::string> addresses, dns;
  base::ObjectReader r(v, path);
  r.Get("private_key", c.PrivateKey).Get("addresses", addresses).Get("dns", dns).Get("mtu", c.MTU).Get("peer", c.Peer);
  if (Error e = r.Err()) return e;
  if (Error e = decodePrefixes(addresses, c.Addresses)) return e;
  // DNS entries follow the same rule as prefixes: an empty text stands for a default address and
  // is not an error.
  for (const auto& t : dns) {
    if (t.empty()) {
      c.DNS.emplace_back();
      continue;
    }
    auto a = base::ParseAddr(t);
    if (!a) return a.error();
    c.DNS.push_back(*a);
  }
  // The caller's config is replaced only here, once every part has been decoded.
  out = std::move(c);
  return {};
}

}  // namespace ormel::config
