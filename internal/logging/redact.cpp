#include "internal/logging/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>

#include "internal/base/crypto.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/logging/raw_json.h"

namespace ormel::logging {

const base::Error ErrLineNotUTF8 = base::errors::New("diagnostic line is not UTF-8");
const base::Error ErrLineNotObject = base::errors::New("diagnostic line is not a JSON object");
const base::Error ErrLineTrailing = base::errors::New("diagnostic line contains trailing content");
const base::Error ErrLineTooDeep = base::errors::New("diagnostic nesting exceeds 16 levels");

namespace {

constexpr int kMaxDepth = 16;
// Deeper input is refused while parsing, before it can exhaust the stack.
constexpr int kParseDepthGuard = 512;

// The payment provider's page hosts: checkout and billing portal, and for the JSON redactor
// also the payment-link ("buy") and hosted-invoice ("pay") pages.
#define ORMEL_STRIPE_HOSTS_TEXT "(?:checkout|billing)\\.stripe\\.com"
#define ORMEL_STRIPE_HOSTS_JSON "(?:checkout|billing|buy|pay)\\.stripe\\.com"
#define ORMEL_EMAIL "[a-z0-9._%+\\-]+@[a-z0-9.\\-]+\\.[a-z]{2,}"

struct Patterns {
  // The JSON redactor's string steps, in order.
  RE2 nodeLink{R"((?i)(?:vless|vmess|trojan|ss|hysteria2|hy2|tuic|wireguard)://[^\s"'<>]+)"};
  RE2 stripeURL{"(?i)https?://" ORMEL_STRIPE_HOSTS_JSON R"((?:/[^\s"'<>]*)?)"};
  RE2 signedToken{R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)"};
  RE2 bearer{R"((?i)\bBearer\s+[^\s,"'}]+)"};
  RE2 queryParam{R"((?i)([?&](?:token|access_token|refresh_token|password|otp|code|key|session_id)=)[^&\s"'<>]*)"};
  RE2 keyValue{
      R"re((?i)(\b(?:access_token|refresh_token|token|password|passwd|otp|private_key|secret|credential|authorization|cookie|privatekey|presharedkey|publickey|public_key|shortid|short_id)"?\s*[=:]\s*"?)[^&\s,;}"']+)re"};
  // The user id of a proxy-core document in text form, with or without dashes (both redactors).
  RE2 userID{R"re((?i)("id"\s*:\s*")(?:[0-9a-f]{32}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")re"};
  RE2 paymentID{R"((?:cs_live_|cs_test_|bps_)[A-Za-z0-9_-]*)"};
  RE2 email{"(?i)" ORMEL_EMAIL};
  RE2 uuid{R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)"};
  RE2 ipv6{R"([0-9A-Fa-f]*:[0-9A-Fa-f:.]+(?:/[0-9]+)?)"};
  RE2 ipv4{R"(\b[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\b)"};
  RE2 filePath{R"((?i)(?:\b[a-z]:[\\/]|\\\\)[^\r\n"'<>]*)"};
  // The Linux form of the user's profile folder: a home folder, not inside a URL or a word.
  RE2 homePath{R"((^|[^\w/.\-])(?:/home/|/root(?:/|\b))[^\r\n"'<>]*)"};

  // The plain-text redactor's steps, in order.
  RE2 textStripe{"https://" ORMEL_STRIPE_HOSTS_TEXT R"(/[^\s"'<>]*)"};
  RE2 textJWT{R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})"};
  RE2 textEmail{"(?i)" ORMEL_EMAIL};
  RE2 textSecret{
      R"re((?i)(authorization\s*:\s*bearer\s+|"?(?:token|password|uuid|publicKey|public_key|shortId|short_id|idempotency-key|idempotencyKey|idempotency_key|session_id|sessionId|probe_token|PrivateKey|PresharedKey|private_key|preshared_key)"?\s*[=:]\s*"?)[^\s,}"]+)re"};
  RE2 textBearer{R"((?i)(\bbearer\s+)[^\s,}"]+)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }
bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Lower case for matching keys: simple case folding, with a fast path for ASCII keys.
std::string foldKey(std::string_view key) { return isASCII(key) ? base::ToLowerASCII(key) : base::CaseFold(key); }

// Cheap tests that let a string skip a pattern that cannot match it; each is implied by
// the pattern, so skipping changes no result.
bool mayHaveKeyValue(std::string_view s) {
  if (!has(s, '=') && !has(s, ':')) return false;
  std::string lower = base::ToLowerASCII(s);
  for (std::string_view w : {"token", "passwd", "password", "otp", "private_key", "secret", "credential",
                             "authorization", "cookie", "privatekey", "presharedkey", "publickey", "public_key",
                             "shortid", "short_id"}) {
    if (has(lower, w)) return true;
  }
  // Case-insensitive matching may also take the Kelvin sign or the long s for k or s.
  return !isASCII(s);
}
bool mayHaveBearer(std::string_view s) { return !isASCII(s) || has(base::ToLowerASCII(s), "bearer"); }
bool mayHavePath(std::string_view s) { return has(s, ":\\") || has(s, ":/") || has(s, "\\\\"); }
bool mayHaveHome(std::string_view s) { return has(s, "/home/") || has(s, "/root"); }

// Replaces every leftmost-first, non-overlapping match by fn(match).
void replaceEach(const RE2& re, std::string& s, const std::function<std::string(std::string_view)>& fn) {
  re2::StringPiece in(s);
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool any = false;
  re2::StringPiece m;
  while (pos <= s.size() && re.Match(in, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - s.data());
    size_t end = start + m.size();
    out.append(s, copied, start - copied);
    out += fn(std::string_view(m.data(), m.size()));
    copied = end;
    any = true;
    pos = m.empty() ? end + 1 : end;
  }
  if (!any) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

std::string emailDigest(std::string_view address) {
  return "email:" + base::Sha256Hex(base::ToLowerASCII(address)).substr(0, 12);
}

// An IPv6 address keeps its first 48 bits, as "prefix::/48"; IPv4 (plain or mapped) and
// anything that is not an address stay for the IPv4 step or as they are.
// The pattern also takes in what may follow an address (a full stop, an unbracketed ":port"),
// so a candidate that does not parse is tried again without its trailing punctuation, then
// without its last group; what was cut off stays as it was written.
std::string redactIPv6(std::string_view candidate) {
  size_t slash = candidate.find('/');
  std::string_view addrText = candidate.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : candidate.substr(slash);
  while (!addrText.empty()) {
    // An IPv6 text has "::" or at least six colons; times such as 10:30:45 need no parsing.
    if (!has(addrText, "::") && std::count(addrText.begin(), addrText.end(), ':') < 6) break;
    if (auto addr = base::ParseAddr(addrText)) {
      if (addr->Is4() || addr->Is4In6()) break;
      std::string out = base::PrefixFrom(*addr, 48).Masked().String();
      // A prefix length belongs to the address only when nothing was cut off before it.
      if (addrText.size() == candidate.size() - rest.size()) return out;
      return out + std::string(candidate.substr(addrText.size()));
    }
    size_t keep = addrText.size();
    if (addrText.back() == '.' || addrText.back() == ':') {
      while (keep > 0 && (addrText[keep - 1] == '.' || addrText[keep - 1] == ':')) --keep;
    } else {
      size_t cut = addrText.find_last_of(":.");
      if (cut == std::string_view::npos) break;
      keep = cut;
    }
    addrText = addrText.substr(0, keep);
  }
  return std::string(candidate);
}

bool wordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string redactIPv4(std::string_view candidate) {
  auto addr = base::ParseAddr(candidate);
  if (!addr || !addr->Is4()) return std::string(candidate);
  return std::string(candidate.substr(0, candidate.rfind('.'))) + ".x";
}

bool uuidKeyExempt(std::string_view key) {
  std::string k = foldKey(key);
  return k == "id" || (k.size() >= 3 && k.compare(k.size() - 3, 3, "_id") == 0);
}

bool depthOK(const detail::RawValue& v, int depth) {
  using K = detail::RawValue::Kind;
  if (v.kind != K::kObject && v.kind != K::kArray) return true;
  if (depth > kMaxDepth) return false;
  for (const auto& item : v.items) {
    if (!depthOK(item, depth + 1)) return false;
  }
  for (const auto& m : v.members) {
    if (!depthOK(m.second, depth + 1)) return false;
  }
  return true;
}

detail::RawValue redactValue(const detail::RawValue& v, std::string_view key) {
  using K = detail::RawValue::Kind;
  switch (v.kind) {
    case K::kObject: {
      detail::RawValue out;
      out.kind = K::kObject;
      out.members.reserve(v.members.size());
      // The VLESS user id of a proxy-core document: "id" of an element of "users".
      bool userList = foldKey(key) == "users";
      for (const auto& [k, val] : v.members) {
        if (detail::sensitiveDiagnosticKey(k) || (userList && foldKey(k) == "id")) continue;
        out.members.emplace_back(k, redactValue(val, k));  // order is kept
      }
      return out;
    }
    case K::kArray: {
      detail::RawValue out;
      out.kind = K::kArray;
      out.items.reserve(v.items.size());
      for (const auto& item : v.items) out.items.push_back(redactValue(item, key));
      return out;
    }
    case K::kString:
      return detail::RawValue::String(detail::redactDiagnosticString(v.text, key));
    default:
      return v;
  }
}

bool isString(const detail::RawValue* v, std::initializer_list<std::string_view> options) {
  if (!v || v->kind != detail::RawValue::Kind::kString) return false;
  for (auto o : options) {
    if (v->text == o) return true;
  }
  return false;
}

}  // namespace

namespace detail {

bool sensitiveDiagnosticKey(std::string_view key) {
  static constexpr std::array<std::string_view, 11> kFragments = {
      "token", "password", "passwd", "secret", "private", "otp",
      "uuid", "reality", "cookie", "authorization", "credential"};
  static constexpr std::array<std::string_view, 22> kKeys = {
      "key", "pbk", "code", "path", "config", "shortid", "short_id", "home_dir",
      "username", "hostname", "publickey", "user_name", "directory", "dns_query",
      "public_key", "device_name", "node_config", "visited_url", "query_domain",
      "computer_name", "user_directory", "browsing_domain"};
  std::string k = foldKey(key);
  for (auto f : kFragments) {
    if (has(k, f)) return true;
  }
  for (auto s : kKeys) {
    if (k == s) return true;
  }
  return false;
}

std::string redactDiagnosticString(std::string_view text, std::string_view key) {
  const Patterns& p = patterns();
  std::string s(text);
  if (has(s, "://")) {
    RE2::GlobalReplace(&s, p.nodeLink, "[node-config]");
    RE2::GlobalReplace(&s, p.stripeURL, "[stripe-url]");
  }
  if (has(s, "eyJ")) RE2::GlobalReplace(&s, p.signedToken, "[redacted-token]");
  if (mayHaveBearer(s)) RE2::GlobalReplace(&s, p.bearer, "Bearer [redacted]");
  if (has(s, '=')) RE2::GlobalReplace(&s, p.queryParam, "\\1[redacted]");
  if (mayHaveKeyValue(s)) RE2::GlobalReplace(&s, p.keyValue, "\\1[redacted]");
  if (has(s, '"')) RE2::GlobalReplace(&s, p.userID, "\\1[uuid]\"");
  if (has(s, "cs_") || has(s, "bps_")) {
    replaceEach(p.paymentID, s, [](std::string_view m) {
      return std::string(m.size() >= 9 ? m.substr(0, 8) : m);
    });
  }
  if (base::ToLowerASCII(key) == "session_id" && s.size() > 8) s.resize(8);
  if (has(s, '@')) replaceEach(p.email, s, emailDigest);
  if (has(s, '-') && !uuidKeyExempt(key)) RE2::GlobalReplace(&s, p.uuid, "[uuid]");
  if (has(s, ':')) {
    // A candidate glued to a word ("std::runtime_error", "Client::Do") is a name, not an
    // address. replaceEach leaves s as it is until it has walked every match.
    const std::string& whole = s;
    replaceEach(p.ipv6, s, [&whole](std::string_view m) {
      size_t start = static_cast<size_t>(m.data() - whole.data());
      const size_t end = start + m.size();
      // In "peer:2001:db8::1" the key's colon leads the candidate; the address is what follows it.
      std::string_view lead;
      if (m.size() > 1 && m[0] == ':' && m[1] != ':' && start > 0 && wordChar(whole[start - 1]) &&
          m.find(':', 1) != std::string_view::npos) {
        lead = m.substr(0, 1);
        m.remove_prefix(1);
        ++start;
      }
      if ((start > 0 && wordChar(whole[start - 1])) || (end < whole.size() && wordChar(whole[end])))
        return std::string(lead) + std::string(m);
      return std::string(lead) + redactIPv6(m);
    });
  }
  if (has(s, '.')) replaceEach(p.ipv4, s, redactIPv4);
  if (mayHavePath(s)) RE2::GlobalReplace(&s, p.filePath, "[path]");
  if (mayHaveHome(s)) RE2::GlobalReplace(&s, p.homePath, "\\1[path]");
  return s;
}

}  // namespace detail

base::Result<std::string> RedactJSONLine(std::string_view line) { return detail::redactJSONLine(line, nullptr); }

base::Result<std::string> detail::redactJSONLine(std::string_view line, std::string* ts) {
  if (!base::ValidUTF8(line)) return base::Fail(ErrLineNotUTF8);
  detail::RawValue root;
  switch (detail::ParseRaw(line, root, kParseDepthGuard)) {
    case detail::ParseStatus::kOK:
      break;
    case detail::ParseStatus::kSyntax:
      return base::Fail(ErrLineNotObject);
    case detail::ParseStatus::kTooDeep:
      return base::Fail(ErrLineTooDeep);
    case detail::ParseStatus::kTrailing:
      if (!root.IsObject()) return base::Fail(ErrLineNotObject);
      return base::Fail(ErrLineTrailing);
  }
  if (!root.IsObject()) return base::Fail(ErrLineNotObject);
  if (!depthOK(root, 1)) return base::Fail(ErrLineTooDeep);

  detail::RawValue out = redactValue(root, "");

  // The diagnosis codes N1 and N2 are what support needs to read a shown network error;
  // they say nothing about the user, so they survive the otherwise sensitive key "code".
  const detail::RawValue* fields = root.Find("fields");
  if (isString(root.Find("cat"), {"ui"}) &&
      isString(root.Find("event"), {"network_error_shown", "network_error_suppressed"}) && fields &&
      fields->IsObject()) {
    const detail::RawValue* code = fields->Find("code");
    detail::RawValue* outFields = out.Find("fields");
    if (isString(code, {"N1", "N2"}) && outFields && outFields->IsObject()) outFields->Set("code", *code);
  }
  // So do the direct update's error codes.
  if (isString(root.Find("cat"), {"ui"}) && isString(root.Find("event"), {"direct_update"}) && fields &&
      fields->IsObject()) {
    const detail::RawValue* code = fields->Find("code");
    detail::RawValue* outFields = out.Find("fields");
    if (isString(code, {"invalid_package", "host_not_allowed", "storage", "network", "cancelled", "http_status",
                        "size_mismatch", "hash_mismatch", "launch_failed", "not_ready"}) &&
        outFields && outFields->IsObject()) {
      outFields->Set("code", *code);
    }
  }

  if (ts) {
    const detail::RawValue* v = out.Find("ts");
    *ts = v && v->kind == detail::RawValue::Kind::kString ? v->text : std::string();
  }
  std::string encoded;
  encoded.reserve(line.size());
  detail::EncodeRaw(out, encoded);
  return encoded;
}

std::string Redact(std::string_view text) {
  const Patterns& p = patterns();
  std::string s(text);
  if (has(s, "://")) RE2::GlobalReplace(&s, p.textStripe, "<redacted-stripe-url>");
  if (has(s, "eyJ")) RE2::GlobalReplace(&s, p.textJWT, "<redacted-jwt>");
  if (has(s, '@')) RE2::GlobalReplace(&s, p.textEmail, "<redacted-email>");
  if (has(s, '=') || has(s, ':')) {
    RE2::GlobalReplace(&s, p.textSecret, "\\1<redacted>");
    RE2::GlobalReplace(&s, p.userID, "\\1<redacted>\"");
  }
  if (mayHaveBearer(s)) RE2::GlobalReplace(&s, p.textBearer, "\\1<redacted>");
  return s;
}

}  // namespace ormel::logging
