/*
 * Splits a URL text into its parts, writes the parts back as text and resolves references against
 * a base. ParseURL cuts the fragment, scheme, query and authority off in that order. The path and
 * fragment are stored in escaped form, the host and user information as written, so URL::String
 * joins them without escaping again. ResolveReference works on those escaped parts too, and a
 * "%2e%2e" is therefore an ordinary segment to it. PathEscape and QueryEscape share one escaping
 * table with the parser, selected by Mode.
 */
#include "internal/api/url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "internal/base/text.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Error;
using base::Result;

namespace {

// The part of the URL a byte stands in; the same byte can be plain in one part and need escaping
// in another.
enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decides for a single byte. Bytes of 0x80 and above match no case and end in true, as do "%" and
// "#", so escaping text that already holds "%2e" gives "%252e". In a path "/" stays, while in a
// path segment it is escaped.
bool shouldEscape(char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kHost: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes: "ü" is 0xC3 0xBC and
// gives "%C3%BC".
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!shouldEscape(c, mode)) {
      out += c;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      // The unsigned cast keeps the shift non-negative for bytes from 0x80 up; otherwise the index
      // into kHex could be below zero.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow the "%": for "%4" at the end, i + 2 equals the size and
      // the escape is refused before s[i + 2] is read.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return base::Fail(errors::New(fmt::format("invalid URL escape {}", base::Quote(bad))));
      }
      // A first digit below 8 means an ASCII byte. A host may not hide one behind an escape, so
      // "%41" is refused there; "%25" is the one exception, and non-ASCII escapes such as "%C3"
      // pass.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Fail(errors::New(fmt::format("invalid URL escape {}", base::Quote(s.substr(i, 3)))));
      }
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Raw non-ASCII bytes are let through because shouldEscape would report them all; a blank or
    // "/" is refused.
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
      return base::Fail(errors::New(fmt::format("invalid character {} in host name", base::Quote(std::string(1, c)))));
    }
    if (c == '+' && mode == Mode::kQueryComponent) c = ' ';
    out += c;
  }
  return out;
}

// Whether s is already a correct escaped form, to be kept as written.
bool validEncoded(std::string_view s, Mode mode) {
  // Expects that unescape has already accepted s: "%" passes here without a look at the digits
  // after it.
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// The escaped form of a path or fragment as written: kept when valid, else re-escaped.
Result<std::string> escapedForm(std::string_view raw, Mode mode) {
  auto plain = unescape(raw, mode);
  if (!plain) return plain;
  // The written form is kept so that "%41" does not turn into "A". Text with a byte that needs
  // escaping is rebuilt from its decoded form instead: "a b" gives "a%20b", and "%41 b" gives
  // "A%20b".
  if (validEncoded(raw, mode)) return std::string(raw);
  return escape(*plain, mode);
}

// Takes the text with its colon. Nothing at all and a lone ":" both pass, and the number's size is
// not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Fail(errors::New("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!validOptionalPort(colon_port)) {
      return base::Fail(errors::New(fmt::format("invalid port {} after host", base::Quote(colon_port))));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!validOptionalPort(colon_port)) {
      return base::Fail(errors::New(fmt::format("invalid port {} after host", base::Quote(colon_port))));
    }
  }
  // The decoded host serves as a check alone; the caller gets the host as written, escapes
  // included.
  auto checked = unescape(host, Mode::kHost);
  if (!checked) return base::Fail(checked.error());
  return std::string(host);
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || kAllowed.find(c) != std::string_view::npos; });
}

Error parseError(std::string_view s, const Error& cause) {
  return errors::Errorf("parse {}: {}", base::Quote(s), cause);
}

// RFC 3986 5.2.4 over the escaped base and reference paths.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // A relative reference replaces what follows the last slash of the base: "ping" against
    // "/api/v1/" gives "/api/v1/ping", but against "/api/v1" it gives "/api/ping".
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // dst starts with a slash of its own, and the empty element before a leading slash adds the next
  // one, so "/api/v1/../x" grows as "/", "//api", "//api/v1", back to "//api", then "//api/x". The
  // extra slash is erased at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so surplus ".." elements stop at the root, and the next element
      // is joined without another slash.
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path that ends in a dot segment names a directory and keeps its final slash: "/api/v1/a/.."
  // gives "/api/v1/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

Result<URL> ParseURL(std::string_view s) {
  std::string_view raw = s;
  URL u;
  // Without the unsigned cast, UTF-8 bytes would be negative where char is signed and count as
  // control characters.
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::Fail(parseError(s, errors::New("net/url: invalid control character in URL")));
  }
  std::string_view rest = raw;
  std::string_view frag;
  bool has_frag = false;
  // The fragment goes first, so a "?" or ":" after the "#" is never taken for a query or a scheme.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_frag = true;
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign. The scan ends with no scheme, and "1a:b" is
      // then refused by the colon check on the first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(parseError(s, errors::New("missing protocol scheme")));
      u.Scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Query.
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no slash after it, the rest is opaque: "mailto:x" yields Opaque "x" and
  // neither host nor path.
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      if (has_frag) {
        auto f = escapedForm(frag, Mode::kFragment);
        if (!f) return base::Fail(parseError(s, f.error()));
        u.Fragment = *f;
      }
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Fail(parseError(s, errors::New("first path segment in URL cannot contain colon")));
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last "@" separates the user information from the host, so an earlier "@" belongs to the
    // user information.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return base::Fail(parseError(s, errors::New("net/url: invalid userinfo")));
      auto uu = unescape(userinfo, Mode::kUserPassword);
      if (!uu) return base::Fail(parseError(s, uu.error()));
      u.HasUser = true;
      u.User = std::string(userinfo);
      host = authority.substr(at + 1);
    }
    auto h = parseHost(host);
    if (!h) return base::Fail(parseError(s, h.error()));
    u.Host = *h;
  }
  auto p = escapedForm(rest, Mode::kPath);
  if (!p) return base::Fail(parseError(s, p.error()));
  u.Path = *p;
  if (has_frag) {
    auto f = escapedForm(frag, Mode::kFragment);
    if (!f) return base::Fail(parseError(s, f.error()));
    u.Fragment = *f;
  }
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      if (!Host.empty() || !Path.empty() || HasUser) out += "//";
      if (HasUser) out += User + "@";
      out += Host;
    }
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += '/';
    // Without the "./", a path such as "a:b" would be read back as scheme "a" with opaque part
    // "b".
    if (out.empty()) {
      std::string_view segment = std::string_view(Path).substr(0, Path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += Path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    // For "[::1]:443" the bracket is at index 4, so three characters from index 1 give "::1".
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::string URL::Port() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return {};
    h = h.substr(end + 1);
  } else if (size_t c = h.find(':'); c != std::string_view::npos) {
    h = h.substr(c);
  } else {
    return {};
  }
  return h.starts_with(':') ? std::string(h.substr(1)) : std::string();
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL u = ref;
  if (ref.Scheme.empty()) u.Scheme = base.Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.HasUser) {
    u.Path = resolvePath(ref.Path, "");
    return u;
  }
  if (!ref.Opaque.empty()) {
    u.HasUser = false;
    u.User.clear();
    u.Host.clear();
    u.Path.clear();
    return u;
  }
  // A reference without path and query stays on the base document: "" keeps its query and
  // fragment, "#f" keeps the query and sets a new fragment.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    u.RawQuery = base.RawQuery;
    if (ref.Fragment.empty()) u.Fragment = base.Fragment;
  }
  // An opaque base has no path to resolve against, so its opaque part is carried over: "#f"
  // against "mailto:x" gives "mailto:x#f".
  if (ref.Path.empty() && !base.Opaque.empty()) {
    u.Opaque = base.Opaque;
    u.HasUser = false;
    u.User.clear();
    u.Host.clear();
    u.Path.clear();
    return u;
  }
  u.Host = base.Host;
  u.HasUser = base.HasUser;
  u.User = base.User;
  u.Path = resolvePath(base.Path, ref.Path);
  return u;
}

std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }

Result<std::string> PathSegment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") {
    return base::Fail(errors::New(fmt::format("invalid path segment {}", base::Quote(value))));
  }
  return PathEscape(value);
}

namespace {

bool browsableHost(const URL& u) {
  const std::string host = u.Hostname();
  if (host.empty()) return false;
  if (u.Host.starts_with('[')) {
    // The parse result is not used; inet_pton just confirms an IPv6 address, so a bracketed name
    // or IPv4 address is refused.
    in6_addr a{};
    return ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
  }
  for (unsigned char c : host) {
    if (c >= 0x80) continue;  // judged below, as UTF-8
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    // This also refuses "%", which ParseURL lets through in hosts for non-ASCII escapes and "%25".
    if (!ok) return false;
  }
  return base::ValidUTF8(host);
}

}  // namespace

bool IsBrowsableHTTPSURL(std::string_view raw) {
  // Trimming must come first, since a leading blank would keep ParseURL from finding the scheme.
  // The opaque check turns away "https:example", which has a scheme but no authority.
  auto u = ParseURL(base::TrimSpace(raw));
  return u && base::EqualFold(u->Scheme, "https") && u->Opaque.empty() && !u->HasUser && browsableHost(*u);
}

}  // namespace ormel::api
