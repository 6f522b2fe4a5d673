/*
 * Turns the JSON text of a proxy configuration into a Config, checking values as it reads them.
 * LoadConfig refuses bad text first, then walks the sections in a fixed order and hands the larger
 * ones to the parse helpers. Those fill a struct passed by reference and return an Error, which
 * tests false on success. The first error ends the load, so a caller gets a whole Config or none.
 * Routing comes last and goes to ParseRouterSection, with geo data from the folder that
 * ResolveAssetDir picks.
 */
#include "internal/proxycore/config.h"

#include <cstdlib>
#include <set>

#include "internal/base/json.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/platform/folders.h"
#include "internal/proxycore/rules.h"

namespace ormel::proxycore {

namespace {

using base::Error;
using base::Result;
using nlohmann::json;

// The place comes before the reason, as in "invalid config: inbounds[0]: port is required". Nested
// parsers extend the place, for example to "outbounds[1].vnext[0].users[2]".
Error bad(std::string_view where, std::string_view what) {
  return base::errors::New(fmt::format("invalid config: {}: {}", where, what));
}

// Reads an optional member of a given kind; a member of another kind is an error.
Error optString(const json& o, const char* key, std::string& out, std::string_view where) {
  auto it = o.find(key);
  // Absent and null both leave out untouched, so whatever the caller put there beforehand serves
  // as the default.
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return bad(where, fmt::format("{} must be a string", key));
  out = it->get<std::string>();
  return {};
}
Error optBool(const json& o, const char* key, bool& out, std::string_view where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_boolean()) return bad(where, fmt::format("{} must be a boolean", key));
  out = it->get<bool>();
  return {};
}
// Leaves out pointing at an object whatever happens: a shared empty one when the member is absent,
// null or of the wrong kind. Callers can therefore look up members without a null check. A found
// member is not copied, so the pointer is good only as long as o is.
Error optObject(const json& o, const char* key, const json*& out, std::string_view where) {
  static const json empty = json::object();
  out = &empty;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_object()) return bad(where, fmt::format("{} must be an object", key));
  out = &*it;
  return {};
}

Result<uint16_t> readPort(const json& v, std::string_view where, bool allowZero) {
  // Stays -1 for a value of any other kind, which the range check below then refuses. A fraction
  // such as 443.0 is no integer and ends there too.
  int64_t p = -1;
  if (v.is_number_integer()) {
    p = v.get<int64_t>();
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    // Five digits at most keep stoll from overflowing, and digits alone rule out signs, blanks and
    // ranges such as "1000-2000". "99999" gets through here and fails the range check.
    if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos) p = std::stoll(s);
  }
  // Zero is allowed only where the caller says so: inbounds accept it, vless servers do not.
  if (p < (allowZero ? 0 : 1) || p > 65535) return base::Fail(bad(where, "port out of range"));
  return static_cast<uint16_t>(p);
}

// The -1 for a character that is no hex digit lets callers check and convert in one step.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts 36 characters with dashes or 32 without; both leave 32 hex digits for the loop below. On
// false, out may already hold some of the bytes.
bool parseUUID(std::string_view s, std::array<uint8_t, 16>& out) {
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses a missing dash and a misplaced one alike: the character must be a dash at exactly
      // these four places.
      if (dash != (s[i] == '-')) return false;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return false;
  }
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make a byte: "ab" is 10 * 16 + 11 = 171.
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Unpadded URL-safe base64 (standard alphabet and padding tolerated).
bool decodeBase64URL(std::string_view s, std::string& out) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // Older bits are pushed out at the top of acc. That loses nothing, because at most 12 unread
  // bits are held at a time and unsigned shifts are well defined.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Four characters give 24 bits, or three bytes. A 32-byte key takes 43 characters: 258 bits,
    // with 2 left over.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Six bits left mean one lone character at the end, too few for a byte. Two or four left over
  // are normal, and their values are not looked at.
  return bits < 6;
}

// Lower case throughout, because parseStream lowers a name before looking it up.
const std::set<std::string>& knownFingerprints() {
  static const std::set<std::string> s = {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq",
                                          "random", "randomized", "randomizednoalpn", "unsafe"};
  return s;
}

Error parseStream(const json& o, StreamSettings& st, std::string_view where) {
  if (Error e = optString(o, "network", st.network, where)) return e;
  st.network = base::ToLowerASCII(st.network);
  // Empty and "raw" are other spellings of "tcp", so later code has a single value to compare
  // with.
  if (st.network.empty() || st.network == "raw") st.network = "tcp";
  if (st.network != "tcp") return bad(where, fmt::format("unsupported network {}", base::Quote(st.network)));
  if (Error e = optString(o, "security", st.security, where)) return e;
  st.security = base::ToLowerASCII(st.security);
  if (st.security.empty()) st.security = "none";
  // Returns before realitySettings is looked at, so mistakes in it go unreported while security is
  // "none".
  if (st.security == "none") return {};
  if (st.security != "reality") return bad(where, fmt::format("unsupported security {}", base::Quote(st.security)));
  const json* rs;
  if (Error e = optObject(o, "realitySettings", rs, where)) return e;
  RealitySettings& r = st.reality;
  std::string w = fmt::format("{}.realitySettings", where);
  // Pairs each JSON member with the field it fills; a further text setting needs only another pair
  // here.
  for (auto [key, field] : {std::pair{"serverName", &r.serverName}, std::pair{"fingerprint", &r.fingerprint},
                            std::pair{"publicKey", &r.publicKey}, std::pair{"shortId", &r.shortId},
                            std::pair{"spiderX", &r.spiderX}}) {
    if (Error e = optString(*rs, key, *field, w)) return e;
  }
  std::string key;
  // The length must be settled before the copy below, which writes as many bytes as key holds. An
  // empty publicKey decodes to no bytes and is refused here.
  if (!decodeBase64URL(r.publicKey, key) || key.size() != 32) return bad(w, "invalid publicKey");
  std::copy(key.begin(), key.end(), r.publicKeyBytes.begin());
  // Up to 16 hex digits, which is 8 bytes, and an even number of them so that they pair up. An
  // empty shortId passes.
  if (r.shortId.size() > 16 || r.shortId.size() % 2 != 0) return bad(w, "invalid shortId");
  for (char c : r.shortId) {
    if (hexValue(c) < 0) return bad(w, "invalid shortId");
  }
  if (r.fingerprint.empty()) return bad(w, "empty fingerprint");
  // Only the comparison ignores case; the field keeps the spelling from the document.
  if (!knownFingerprints().contains(base::ToLowerASCII(r.fingerprint))) {
    return bad(w, fmt::format("unknown fingerprint {}", base::Quote(r.fingerprint)));
  }
  return {};
}

// Needs at least one server, and at least one user for each. A server joins out.vnext only after
// all its users have passed.
Error parseVless(const json& settings, OutboundConfig& out, std::string_view where) {
  auto it = settings.find("vnext");
  if (it == settings.end() || !it->is_array() || it->empty()) return bad(where, "vless needs a vnext server");
  for (size_t i = 0; i < it->size(); ++i) {
    const json& s = (*it)[i];
    std::string w = fmt::format("{}.vnext[{}]", where, i);
    if (!s.is_object()) return bad(w, "must be an object");
    VlessServer srv;
    if (Error e = optString(s, "address", srv.address, w)) return e;
    if (srv.address.empty()) return bad(w, "address is required");
    // Looked up directly because a port has no default. A null one reaches readPort and fails
    // there as out of range.
    auto p = s.find("port");
    if (p == s.end()) return bad(w, "port is required");
    auto port = readPort(*p, w, false);
    if (!port) return port.error();
    srv.port = *port;
    auto users = s.find("users");
    if (users == s.end() || !users->is_array() || users->empty()) return bad(w, "users are required");
    for (size_t j = 0; j < users->size(); ++j) {
      const json& u = (*users)[j];
      std::string uw = fmt::format("{}.users[{}]", w, j);
      if (!u.is_object()) return bad(uw, "must be an object");
      VlessUser user;
      if (Error e = optString(u, "id", user.id, uw)) return e;
      // Keeps both forms: the text in id and the 16 bytes in uuid.
      if (!parseUUID(user.id, user.uuid)) return bad(uw, "invalid user id");
      if (Error e = optString(u, "encryption", user.encryption, uw)) return e;
      // "none" has to be the value; an empty one is refused too.
      if (user.encryption != "none") return bad(uw, fmt::format("unsupported encryption {}", base::Quote(user.encryption)));
      if (Error e = optString(u, "flow", user.flow, uw)) return e;
      if (!user.flow.empty() && user.flow != "xtls-rprx-vision" && user.flow != "xtls-rprx-vision-udp443") {
        return bad(uw, fmt::format("unsupported flow {}", base::Quote(user.flow)));
      }
      srv.users.push_back(std::move(user));
    }
    out.vnext.push_back(std::move(srv));
  }
  return {};
}

Error parseOutbound(const json& o, OutboundConfig& out, std::string_view where) {
  if (!o.is_object()) return bad(where, "must be an object");
  if (Error e = optString(o, "tag", out.tag, where)) return e;
  if (Error e = optString(o, "protocol", out.protocol, where)) return e;
  if (Error e = optString(o, "sendThrough", out.sendThrough, where)) return e;
  // An empty sendThrough is left alone; anything else must be a literal address, as no host name
  // is resolved here.
  if (!out.sendThrough.empty() && !base::ParseAddr(out.sendThrough)) return bad(where, "sendThrough must be an IP address");
  const json* settings;
  if (Error e = optObject(o, "settings", settings, where)) return e;
  const json* stream;
  if (Error e = optObject(o, "streamSettings", stream, where)) return e;
  // Each protocol reads its own settings, while dns reads none and goes straight on to the stream
  // settings. Names are matched with their case, so "Freedom" is an unknown protocol.
  if (out.protocol == "freedom") {
    if (Error e = optString(*settings, "domainStrategy", out.domainStrategy, where)) return e;
    static const std::set<std::string> ok = {"AsIs", "UseIP", "UseIPv4", "UseIPv6"};
    if (out.domainStrategy.empty()) out.domainStrategy = "AsIs";
    if (!ok.contains(out.domainStrategy)) return bad(where, fmt::format("unknown domainStrategy {}", base::Quote(out.domainStrategy)));
  } else if (out.protocol == "blackhole") {
    const json* resp;
    // If response is absent, resp is the empty object, so the type falls through to the "none"
    // default below.
    if (Error e = optObject(*settings, "response", resp, where)) return e;
    if (Error e = optString(*resp, "type", out.blackholeResponse, where)) return e;
    if (out.blackholeResponse.empty()) out.blackholeResponse = "none";
    if (out.blackholeResponse != "none" && out.blackholeResponse != "http") return bad(where, "unknown blackhole response");
  } else if (out.protocol == "dns") {
  } else if (out.protocol == "vless") {
    if (Error e = parseVless(*settings, out, where)) return e;
  } else {
    return bad(where, fmt::format("unknown protocol {}", base::Quote(out.protocol)));
  }
  // Runs for all four protocols, so a freedom outbound with an unsupported network is refused as
  // well.
  return parseStream(*stream, out.stream, where);
}

Error parseInbound(const json& o, InboundConfig& in, std::string_view where) {
  if (!o.is_object()) return bad(where, "must be an object");
  if (Error e = optString(o, "tag", in.tag, where)) return e;
  if (Error e = optString(o, "protocol", in.protocol, where)) return e;
  if (Error e = optString(o, "listen", in.listen, where)) return e;
  // Loopback unless the document says otherwise, so other machines reach an inbound only when
  // listen asks for it.
  if (in.listen.empty()) in.listen = "127.0.0.1";
  if (!base::ParseAddr(in.listen)) return bad(where, "listen must be an IP address");
  auto p = o.find("port");
  if (p == o.end()) return bad(where, "port is required");
  // Port 0 passes here; by socket convention it asks the system for a free port.
  auto port = readPort(*p, where, true);
  if (!port) return port.error();
  in.port = *port;
  const json* settings;
  if (Error e = optObject(o, "settings", settings, where)) return e;
  const json* sniff;
  if (Error e = optObject(o, "sniffing", sniff, where)) return e;
  if (Error e = optBool(*sniff, "enabled", in.sniffing.enabled, where)) return e;
  if (Error e = optBool(*sniff, "routeOnly", in.sniffing.routeOnly, where)) return e;
  // Takes a list or one comma-separated string. A null is an error here, unlike in the optional
  // members above.
  if (auto d = sniff->find("destOverride"); d != sniff->end()) {
    auto l = ReadStringList(*d);
    if (!l) return bad(where, "destOverride must be a list of strings");
    in.sniffing.destOverride = *l;
  }
  if (in.protocol == "socks") {
    // optString leaves this preset alone when auth is absent, so only an explicit other value is
    // refused.
    std::string auth = "noauth";
    if (Error e = optString(*settings, "auth", auth, where)) return e;
    if (auth != "noauth") return bad(where, fmt::format("unsupported socks auth {}", base::Quote(auth)));
    if (Error e = optBool(*settings, "udp", in.socksUDP, where)) return e;
    if (Error e = optString(*settings, "ip", in.socksIP, where)) return e;
  } else if (in.protocol != "http") {
    return bad(where, fmt::format("unknown protocol {}", base::Quote(in.protocol)));
  }
  return {};
}

// Gives def when the member is absent or null, and otherwise whole seconds as milliseconds: 4
// becomes 4000. The limit of 86400 * 365 = 31536000 seconds keeps the multiplication far from
// overflowing.
Result<std::chrono::milliseconds> seconds(const json& o, const char* key, std::chrono::milliseconds def, std::string_view where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return def;
  if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 86400 * 365) {
    return base::Fail(bad(where, fmt::format("{} must be a number of seconds", key)));
  }
  return std::chrono::milliseconds(it->get<int64_t>() * 1000);
}

Error parsePolicy(const json& p, PolicyConfig& out) {
  if (!p.is_object()) return bad("policy", "must be an object");
  // Only level "0" is read. If levels or that entry is absent or no object, the timeouts keep
  // their values without an error.
  if (auto lv = p.find("levels"); lv != p.end() && lv->is_object()) {
    if (auto l0 = lv->find("0"); l0 != lv->end() && l0->is_object()) {
      for (auto [key, field] : {std::pair{"handshake", &out.handshake}, std::pair{"connIdle", &out.connIdle},
                                std::pair{"uplinkOnly", &out.uplinkOnly}, std::pair{"downlinkOnly", &out.downlinkOnly}}) {
        // Passes the field's present value as the default, so an absent member writes back what
        // was there.
        auto v = seconds(*l0, key, *field, "policy.levels.0");
        if (!v) return v.error();
        *field = *v;
      }
    }
  }
  const json* sys;
  if (Error e = optObject(p, "system", sys, "policy")) return e;
  for (auto [key, field] : {std::pair{"statsInboundUplink", &out.statsInboundUplink},
                            std::pair{"statsInboundDownlink", &out.statsInboundDownlink},
                            std::pair{"statsOutboundUplink", &out.statsOutboundUplink},
                            std::pair{"statsOutboundDownlink", &out.statsOutboundDownlink}}) {
    if (Error e = optBool(*sys, key, *field, "policy.system")) return e;
  }
  return {};
}

Error parseDNS(const json& d, DNSConfig& out) {
  if (!d.is_object()) return bad("dns", "must be an object");
  if (Error e = optString(d, "tag", out.tag, "dns")) return e;
  if (Error e = optString(d, "queryStrategy", out.queryStrategy, "dns")) return e;
  // An explicit null is no list and is refused, unlike an absent member. The order of the servers
  // is kept.
  if (auto s = d.find("servers"); s != d.end()) {
    if (!s->is_array()) return bad("dns", "servers must be a list");
    for (const auto& v : *s) {
      if (v.is_string()) {
        out.servers.push_back(v.get<std::string>());
      } else if (v.is_object() && v.contains("address") && v["address"].is_string()) {
        out.servers.push_back(v["address"].get<std::string>());
      } else {
        return bad("dns", "a server must be an address or an object with one");
      }
    }
  }
  return {};
}

}  // namespace

// The caller's option wins, then the environment variable, then the program's own folder. A
// variable set to an empty string counts as not set.
std::filesystem::path ResolveAssetDir(const LoadOptions& opts) {
  if (!opts.assetDir.empty()) return opts.assetDir;
  if (const char* env = std::getenv("ORMEL_PROXYCORE_ASSET_DIR"); env && *env) return env;
  return platform::ProgramDir();
}

// One string is split at commas and trimmed, so "http, tls" gives "http" and "tls". Entries of a
// real list are taken as they stand, blanks and commas included, and a single entry that is no
// string fails the whole list.
Result<std::vector<std::string>> ReadStringList(const json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    for (auto& part : base::Split(v.get<std::string>(), ",")) out.push_back(base::TrimSpace(part));
    return out;
  }
  if (!v.is_array()) return base::Fail(base::errors::New("not a string list"));
  for (const auto& e : v) {
    if (!e.is_string()) return base::Fail(base::errors::New("not a string list"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<Config> LoadConfig(std::string_view text, const LoadOptions& opts) {
  // Deep nesting and bytes after a NUL (which nlohmann's reader takes as the end) are refused
  // before anything is built.
  if (base::Error e = base::CheckJSONInput(text)) return base::Fail(base::errors::Errorf("invalid config: {}", e));
  // The last argument turns exceptions off, so malformed text gives a discarded value, which the
  // next line must catch before doc is used.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return base::Fail(base::errors::New("invalid config: the document is not valid JSON"));
  if (!doc.is_object()) return base::Fail(base::errors::New("invalid config: the document is not a JSON object"));
  Config cfg;
  // Null counts as absent for this section, as it does for the others below.
  if (auto l = doc.find("log"); l != doc.end() && !l->is_null()) {
    if (!l->is_object()) return base::Fail(bad("log", "must be an object"));
    if (Error e = optString(*l, "loglevel", cfg.log.level, "log")) return base::Fail(e);
    static const std::set<std::string> levels = {"debug", "info", "warning", "error", "none"};
    if (cfg.log.level.empty()) cfg.log.level = "warning";
    if (!levels.contains(cfg.log.level)) return base::Fail(bad("log", "unknown loglevel"));
    std::string access;
    if (Error e = optString(*l, "access", access, "log")) return base::Fail(e);
    // Only the word "none" turns the access log off. Any other value, a path or nothing at all,
    // leaves it on, and the text itself is not kept.
    cfg.log.access = access != "none";
  }
  std::set<std::string> tags;
  if (auto in = doc.find("inbounds"); in != doc.end() && !in->is_null()) {
    if (!in->is_array()) return base::Fail(bad("inbounds", "must be a list"));
    for (size_t i = 0; i < in->size(); ++i) {
      InboundConfig ic;
      std::string where = fmt::format("inbounds[{}]", i);
      if (Error e = parseInbound((*in)[i], ic, where)) return base::Fail(e);
      // Untagged inbounds may repeat; only tags that are not empty must differ.
      if (!ic.tag.empty() && !tags.insert(ic.tag).second) return base::Fail(bad(where, "duplicate tag"));
      cfg.inbounds.push_back(std::move(ic));
    }
  }
  // Starts afresh, so an inbound and an outbound may share a tag.
  tags.clear();
  if (auto out = doc.find("outbounds"); out != doc.end() && !out->is_null()) {
    if (!out->is_array()) return base::Fail(bad("outbounds", "must be a list"));
    for (size_t i = 0; i < out->size(); ++i) {
      OutboundConfig oc;
      std::string where = fmt::format("outbounds[{}]", i);
      if (Error e = parseOutbound((*out)[i], oc, where)) return base::Fail(e);
      // Here the empty tag counts like any other, so at most one outbound can go untagged.
      if (!tags.insert(oc.tag).second) return base::Fail(bad(where, "duplicate tag"));
      cfg.outbounds.push_back(std::move(oc));
    }
  }
  if (auto p = doc.find("policy"); p != doc.end() && !p->is_null()) {
    if (Error e = parsePolicy(*p, cfg.policy)) return base::Fail(e);
  }
  if (auto d = doc.find("dns"); d != doc.end() && !d->is_null()) {
    if (Error e = parseDNS(*d, cfg.dns)) return base::Fail(e);
  }
  // Being present is the switch: even an empty object turns statistics on.
  if (auto s = doc.find("stats"); s != doc.end() && !s->is_null()) {
    if (!s->is_object()) return base::Fail(bad("stats", "must be an object"));
    cfg.stats = true;
  }
  if (auto r = doc.find("routing"); r != doc.end() && !r->is_null()) {
    // Built only when there is a routing section, so the asset folder is not worked out for a
    // configuration without one.
    GeoSource geo(ResolveAssetDir(opts));
    auto rc = ParseRouterSection(*r, geo);
    if (!rc) return base::Fail(rc.error());
    cfg.app.push_back(RouterConfigMessage(*rc));
  }
  return cfg;
}

}  // namespace ormel::proxycore
