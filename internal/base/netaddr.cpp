#include "internal/base/netaddr.h"

#include <charconv>

#include "internal/base/text.h"

namespace ormel::base {

namespace {

// Written by From4 and matched by Is4In6, so the two must keep using the same twelve bytes.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The at text is the unread rest of the input, which shows where parsing stopped; when it is empty
// that part is left out.
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (!at.empty()) {
    return errors::Errorf("ParseAddr({}): {} (at {})", Quote(in), msg, Quote(at));
  }
  return errors::Errorf("ParseAddr({}): {}", Quote(in), msg);
}

// Dotted-quad fields of in[off, end) into out. Errors name the whole input.
Error parseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // Refused at the second digit, so "0" is fine and "01" is not.
      if (digits == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val never gets past 255 * 10 + 9 = 2559 and cannot overflow
      // on long input.
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // A dot at the start, at the end or after another dot would leave an octet without digits.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // A fourth dot would start a fifth octet; stopping here also keeps the write below within
      // the four bytes of out.
      if (pos == 3) return addrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return addrError(in, "IPv4 address too short");
  // The last octet has no dot after it, so it is stored once the scan is over.
  out[3] = static_cast<uint8_t>(val);
  return {};
}

Result<Addr> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> f{};
  if (auto err = parseIPv4Fields(s, 0, s.size(), f.data())) return Fail(err);
  return Addr::From4(f);
}

// Fields are stored from the left as they are read; ellipsis remembers the byte index where "::"
// stood (-1 for none), and the gap is opened at the end, when the number of missing bytes is
// known.
Result<Addr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(addrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" is taken here because the loop expects each field to start with a digit. On its
  // own it is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::From16(ip).WithZone(zone);
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + uint32_t(c - 'A' + 10);
      } else {
        break;
      }
      // off counts from 0, so this fires on the fifth hex digit.
      if (off > 3) {
        return Fail(addrError(in, "each colon-separated field must have at most 4 hex digits", s));
      }
    }
    if (off == 0) {
      return Fail(addrError(in, "each colon-separated field must have at least one digit", s));
    }

    // The digits just read as hex belong to a decimal octet, so acc is dropped and the text is
    // read again from the start of this field.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto err = parseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return Fail(err);
      s = {};
      i += 4;
      break;
    }

    ip[i] = uint8_t(acc >> 8);
    ip[i + 1] = uint8_t(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(addrError(in, "unexpected character, want colon", s));
    // A lone colon at the end is an error; past this check s still has a character for the test of
    // s[0] below.
    if (s.size() == 1) return Fail(addrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(addrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  // All 16 bytes are filled but text remains, as with a ninth field.
  if (!s.empty()) return Fail(addrError(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return Fail(addrError(in, "address string too short"));
    int n = 16 - i;
    // Moves the bytes after "::" to the end, last one first so that none is overwritten before it
    // is read. For "1::2", i is 4, ellipsis 2 and n 12: bytes 2 and 3 go to 14 and 15, then 2 to
    // 13 are zeroed.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return Fail(addrError(in, "the :: must expand to at least one field of zeros"));
  }
  return Addr::From16(ip).WithZone(zone);
}

void appendV4(std::string& out, const uint8_t* b) {
  out += fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

void appendV6(std::string& out, const std::array<uint8_t, 16>& b) {
  auto field = [&](int k) { return uint16_t((b[2 * k] << 8) | b[2 * k + 1]); };
  // The first longest run of two or more zero fields becomes "::".
  int zeroStart = -1, zeroEnd = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && field(j) == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and a single zero field is
    // printed as 0.
    if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
      zeroStart = i;
      zeroEnd = j;
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == zeroStart) {
      out += "::";
      // Continues with the field after the run, which needs no colon of its own since "::" already
      // ends in one; a run reaching the end stops here.
      i = zeroEnd;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    out += fmt::format("{:x}", field(i));
  }
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Kind::k4;
  for (size_t i = 0; i < 12; ++i) a.bytes_[i] = kV4InV6Prefix[i];
  for (size_t i = 0; i < 4; ++i) a.bytes_[12 + i] = b[i];
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Kind::k6;
  a.bytes_ = b;
  return a;
}

// The kind is tested first because a plain IPv4 address holds the same twelve leading bytes.
bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (size_t i = 0; i < 12; ++i) {
    if (bytes_[i] != kV4InV6Prefix[i]) return false;
  }
  return true;
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::k4:
      return 32;
    case Kind::k6:
      return 128;
    default:
      return 0;
  }
}

bool Addr::IsUnspecified() const {
  if (Is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  if (Is6()) {
    for (auto b : bytes_) {
      if (b) return false;
    }
    return true;
  }
  return false;
}

bool Addr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (Is6()) {
    for (size_t i = 0; i < 15; ++i) {
      if (bytes_[i]) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

Addr Addr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

// The result is built afresh from four bytes, so a zone on the mapped address is lost.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(As4());
}

// Takes the last four bytes whatever the kind; they are an IPv4 address just for IPv4 and mapped
// addresses.
std::array<uint8_t, 4> Addr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

std::string Addr::String() const {
  std::string out;
  switch (kind_) {
    case Kind::kInvalid:
      return "invalid IP";
    case Kind::k4:
      appendV4(out, bytes_.data() + 12);
      return out;
    case Kind::k6:
      if (Is4In6()) {
        out = "::ffff:";
        appendV4(out, bytes_.data() + 12);
      } else {
        appendV6(out, bytes_);
      }
      if (!zone_.empty()) {
        out += '%';
        out += zone_;
      }
      return out;
  }
  return out;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.':
        return parseIPv4(s);
      case ':':
        return parseIPv6(s);
      case '%':
        return Fail(addrError(s, "missing IPv6 address"));
      default:
        break;
    }
  }
  return Fail(addrError(s, "unable to parse IP"));
}

// The zone is dropped but the host bits stay; Masked clears those.
Prefix PrefixFrom(Addr a, int bits) {
  Prefix p;
  if (!a.IsValid() || bits < 0 || bits > a.BitLen()) return p;
  p.addr_ = a.WithZone("");
  p.bits_ = bits;
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto b = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; ++bit) b[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  base::Addr m = addr_.Is4() ? base::Addr::From4({b[12], b[13], b[14], b[15]}) : base::Addr::From16(b);
  return PrefixFrom(m, bits_);
}

bool Prefix::Contains(const base::Addr& a) const {
  // The families must match, so a mapped IPv6 address is never inside an IPv4 prefix, and an
  // address with a zone is in none.
  if (!IsValid() || !a.IsValid() || a.Is4() != addr_.Is4() || !a.Zone().empty()) return false;
  return PrefixFrom(a, bits_).Masked().Addr() == Masked().Addr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Fail(errors::Errorf("netip.ParsePrefix({}): {}", Quote(s), msg));
  };
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return fail(addr.error().Message());
  if (addr->Is6() && !addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  std::string_view bitsText = s.substr(slash + 1);
  std::string bad = "bad bits after slash: " + Quote(bitsText);
  // Refuses signs and leading zeros such as "/+8" and "/08"; a single wrong character gets through
  // to the number parser below.
  if (bitsText.empty() || (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9'))) return fail(bad);
  int bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // from_chars stops quietly at the first non-digit, so "8x" is caught by checking that the whole
  // text was used.
  if (ec != std::errc() || end != bitsText.data() + bitsText.size()) return fail(bad);
  if (bits < 0 || bits > addr->BitLen()) return fail("prefix length out of range");
  return PrefixFrom(*addr, bits);
}

// The port is returned as text and not checked: "host:" gives an empty one.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    if (hp.empty()) return Fail(errors::New(std::string(why)));
    return Fail(errors::Errorf("address {}: {}", hp, why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    // The closing bracket must stand directly before the last colon. "[::1]:80:1" has too many
    // colons, "[::1]x:80" has no port where one is expected.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    // Moves the two searches below past the accepted pair of brackets, so that they find stray
    // ones.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // Without brackets "::1:80" could be split in more than one way, so it is refused.
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

// Pass the host without brackets: they are added whenever it contains a colon, so "::1" and "80"
// give "[::1]:80", which SplitHostPort takes apart again.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace ormel::base
