/*
 * Decodes two protocol-buffer geo lists into plain structs, encodes them back, checks them and
 * answers lookups by list name. Bytes flow from a cursor over the input through one shared field
 * loop, which hands each field to a callback per message type; nested messages run the same loop
 * on their own slice. A failure at any depth rejects the whole list. Lookups load a file on first
 * need, parse before validating, and keep the outcome, error included, in the lookup object.
 * Parsing alone accepts values that validation refuses, so a list should pass both before use.
 */
#include "internal/proxycore/geodata.h"

#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ormel::proxycore {

namespace {

using base::Error;
using base::Result;

// A reader of the protocol-buffer wire format: varints, length-delimited fields, and skipping
// of the fixed-width kinds we never use.
class Wire {
 public:
  explicit Wire(std::string_view d) : d_(d) {}
  bool Done() const { return p_ >= d_.size(); }

  // Takes seven bits per byte, lowest group first, until a byte without the high bit. The bytes AC
  // 02 give 0x2C + (2 << 7) = 300. Input that ends mid-value fails, as does a tenth byte that
  // still asks for another.
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= d_.size()) return false;
      uint8_t b = static_cast<uint8_t>(d_[p_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool Bytes(std::string_view& out) {
    uint64_t n;
    // The length is compared with what remains, not added to p_, because a huge n could wrap the
    // sum. The subtraction itself cannot wrap, since p_ never passes the end.
    if (!Varint(n) || n > d_.size() - p_) return false;
    // The result is a view into the input, not a copy, so callers must copy whatever has to
    // outlive the buffer.
    out = d_.substr(p_, n);
    p_ += n;
    return true;
  }
  // Reads a field key; wire type in wt.
  bool Key(uint32_t& field, uint32_t& wt) {
    uint64_t k;
    if (!Varint(k)) return false;
    // The low three bits are the wire type and the rest is the field number: key 0x12 (18) is
    // field 2, wire type 2. Field number 0 is refused as malformed.
    field = static_cast<uint32_t>(k >> 3);
    wt = static_cast<uint32_t>(k & 7);
    return field != 0;
  }
  bool Skip(uint32_t wt) {
    uint64_t v;
    std::string_view s;
    switch (wt) {
      case 0: return Varint(v);
      case 1: return advance(8);
      case 2: return Bytes(s);
      case 5: return advance(4);
      default: return false;  // groups are not used by these messages
    }
  }

 private:
  bool advance(size_t n) {
    if (n > d_.size() - p_) return false;
    p_ += n;
    return true;
  }
  std::string_view d_;
  size_t p_ = 0;
};

Error malformed(std::string_view what) { return base::errors::New(fmt::format("geo data: malformed {}", what)); }

// Walks the fields of one message; fn(field, wt, wire) consumes the value or returns false to
// have it skipped.
template <class Fn>
bool forEachField(std::string_view msg, Fn&& fn) {
  Wire w(msg);
  // An empty message succeeds without calling fn, leaving the target struct at its defaults.
  while (!w.Done()) {
    uint32_t f, wt;
    if (!w.Key(f, wt)) return false;
    int r = fn(f, wt, w);  // 1 consumed, 0 skip, -1 error
    if (r < 0) return false;
    // Skip starts at the cursor, so a callback that returns 0 must not have read any part of the
    // value.
    if (r == 0 && !w.Skip(wt)) return false;
  }
  return true;
}

// A known field number with an unexpected wire type falls through to 0 and is skipped, not treated
// as an error. If a field repeats, the last value wins.
bool parseCIDR(std::string_view msg, GeoCIDR& c) {
  return forEachField(msg, [&](uint32_t f, uint32_t wt, Wire& w) -> int {
    std::string_view s;
    uint64_t v;
    if (f == 1 && wt == 2) return w.Bytes(s) ? (c.ip.assign(s), 1) : -1;
    if (f == 2 && wt == 0) return w.Varint(v) ? (c.prefix = static_cast<uint32_t>(v), 1) : -1;
    return 0;
  });
}

bool parseGeoIP(std::string_view msg, GeoIPEntry& e) {
  return forEachField(msg, [&](uint32_t f, uint32_t wt, Wire& w) -> int {
    std::string_view s;
    uint64_t v;
    if (f == 1 && wt == 2) return w.Bytes(s) ? (e.countryCode.assign(s), 1) : -1;
    if (f == 2 && wt == 2) {
      if (!w.Bytes(s)) return -1;
      GeoCIDR c;
      // The nested parse sees only its own slice, so a bad inner length cannot read into the next
      // CIDR.
      if (!parseCIDR(s, c)) return -1;
      e.cidrs.push_back(std::move(c));
      return 1;
    }
    if (f == 3 && wt == 0) return w.Varint(v) ? (e.reverseMatch = v != 0, 1) : -1;
    return 0;
  });
}

bool parseDomain(std::string_view msg, GeoDomain& d) {
  return forEachField(msg, [&](uint32_t f, uint32_t wt, Wire& w) -> int {
    std::string_view s;
    uint64_t v;
    if (f == 1 && wt == 0) return w.Varint(v) ? (d.type = static_cast<DomainType>(static_cast<int>(v)), 1) : -1;
    if (f == 2 && wt == 2) return w.Bytes(s) ? (d.value.assign(s), 1) : -1;
    if (f == 3 && wt == 2) {
      if (!w.Bytes(s)) return -1;
      std::string key;
      // Only the attribute's key is kept; its value is skipped, so presence of the key is all that
      // later matching sees.
      bool ok = forEachField(s, [&](uint32_t af, uint32_t awt, Wire& aw) -> int {
        std::string_view ks;
        if (af == 1 && awt == 2) return aw.Bytes(ks) ? (key.assign(ks), 1) : -1;
        return 0;
      });
      if (!ok) return -1;
      d.attributes.push_back(std::move(key));
      return 1;
    }
    return 0;
  });
}

bool parseGeoSite(std::string_view msg, GeoSiteEntry& e) {
  return forEachField(msg, [&](uint32_t f, uint32_t wt, Wire& w) -> int {
    std::string_view s;
    if (f == 1 && wt == 2) return w.Bytes(s) ? (e.countryCode.assign(s), 1) : -1;
    if (f == 2 && wt == 2) {
      if (!w.Bytes(s)) return -1;
      GeoDomain d;
      if (!parseDomain(s, d)) return -1;
      e.domains.push_back(std::move(d));
      return 1;
    }
    return 0;
  });
}

// One geo file read, parsed and checked; failures are the short codes of its kind ("geoip",
// "geosite").
template <class Parse, class Validate>
auto readList(const std::filesystem::path& path, std::string_view kind, Parse parse, Validate validate)
    -> decltype(parse("")) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::errors::New(fmt::format("{}_unavailable", kind)));
  auto list = parse(*data);
  // The parse result must be tested first, as validate needs a list to look at. Both failures give
  // the same code, so a validator's "geoip_empty" comes out as "geoip_invalid".
  if (!list || validate(*list)) return base::Fail(base::errors::New(fmt::format("{}_invalid", kind)));
  return list;
}

// The inverse of Wire::Varint: 300 is written as AC 02, and zero still takes one byte.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void putKey(std::string& out, uint32_t field, uint32_t wt) { putVarint(out, (static_cast<uint64_t>(field) << 3) | wt); }
// The length precedes the payload, which is why the encoders build each nested message in its own
// string before adding it to the parent.
void putBytes(std::string& out, uint32_t field, std::string_view s) {
  putKey(out, field, 2);
  putVarint(out, s.size());
  out.append(s);
}
void putUint(std::string& out, uint32_t field, uint64_t v) {
  putKey(out, field, 0);
  putVarint(out, v);
}

}  // namespace

// Top-level fields other than 1 are skipped. Empty input yields an empty list, not an error;
// ValidateGeoIPList is what refuses it.
Result<std::vector<GeoIPEntry>> ParseGeoIPList(std::string_view data) {
  std::vector<GeoIPEntry> out;
  bool ok = forEachField(data, [&](uint32_t f, uint32_t wt, Wire& w) -> int {
    if (f != 1 || wt != 2) return 0;
    std::string_view s;
    if (!w.Bytes(s)) return -1;
    GeoIPEntry e;
    if (!parseGeoIP(s, e)) return -1;
    out.push_back(std::move(e));
    return 1;
  });
  if (!ok) return base::Fail(malformed("geo IP list"));
  return out;
}

Result<std::vector<GeoSiteEntry>> ParseGeoSiteList(std::string_view data) {
  std::vector<GeoSiteEntry> out;
  bool ok = forEachField(data, [&](uint32_t f, uint32_t wt, Wire& w) -> int {
    if (f != 1 || wt != 2) return 0;
    std::string_view s;
    if (!w.Bytes(s)) return -1;
    GeoSiteEntry e;
    if (!parseGeoSite(s, e)) return -1;
    out.push_back(std::move(e));
    return 1;
  });
  if (!ok) return base::Fail(malformed("geo site list"));
  return out;
}

std::string EncodeGeoIPList(const std::vector<GeoIPEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string m;
    putBytes(m, 1, e.countryCode);
    for (const auto& c : e.cidrs) {
      std::string cm;
      putBytes(cm, 1, c.ip);
      putUint(cm, 2, c.prefix);
      putBytes(m, 2, cm);
    }
    // Left out when false, because the parser's default is already false.
    if (e.reverseMatch) putUint(m, 3, 1);
    putBytes(out, 1, m);
  }
  return out;
}

std::string EncodeGeoSiteList(const std::vector<GeoSiteEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string m;
    putBytes(m, 1, e.countryCode);
    for (const auto& d : e.domains) {
      std::string dm;
      putUint(dm, 1, static_cast<uint64_t>(d.type));
      putBytes(dm, 2, d.value);
      for (const auto& a : d.attributes) {
        std::string am;
        putBytes(am, 1, a);
        putUint(am, 2, 1);  // bool_value true
        putBytes(dm, 3, am);
      }
      putBytes(m, 2, dm);
    }
    putBytes(out, 1, m);
  }
  return out;
}

Error ValidateGeoIPList(const std::vector<GeoIPEntry>& entries) {
  if (entries.empty()) return base::errors::New("geoip_empty");
  for (const auto& e : entries) {
    if (e.countryCode.empty() || e.cidrs.empty()) return base::errors::New("geoip_invalid");
    for (const auto& c : e.cidrs) {
      // The prefix is counted in bits: at most 32 for 4 address bytes and 128 for 16.
      if ((c.ip.size() != 4 && c.ip.size() != 16) || c.prefix > 8 * c.ip.size()) {
        return base::errors::New("geoip_invalid");
      }
    }
  }
  return {};
}

Error ValidateGeoSiteList(const std::vector<GeoSiteEntry>& entries) {
  if (entries.empty()) return base::errors::New("geosite_empty");
  RE2::Options opts;
  // Bad patterns are reported through the returned error, so RE2's own logging of them is turned
  // off.
  opts.set_log_errors(false);
  for (const auto& e : entries) {
    if (e.countryCode.empty() || e.domains.empty()) return base::errors::New("geosite_invalid");
    for (const auto& d : e.domains) {
      int t = static_cast<int>(d.type);
      if (d.value.empty() || t < 0 || t > 3) return base::errors::New("geosite_invalid");
      // Only regex values are compiled; the compiled pattern is dropped after the check.
      if (d.type == DomainType::kRegex && !RE2(d.value, opts).ok()) return base::errors::New("geosite_invalid");
    }
  }
  return {};
}

Result<GeoIPEntry> GeoFiles::IP(std::string_view code) {
  // Two levels are tested: an empty optional means the file was never tried, while a held error
  // means it was tried and failed, and is returned without another read.
  if (!ip_) ip_ = readList(dir_ / "geoip.dat", "geoip", ParseGeoIPList, ValidateGeoIPList);
  if (!*ip_) return base::Fail(ip_->error());
  for (const auto& e : **ip_) {
    // Case is ignored and the first match wins, so a later entry with the same code is never
    // reached.
    if (base::EqualFold(e.countryCode, code)) return e;
  }
  return base::Fail(base::errors::New("geoip_group_unavailable"));
}

Result<std::vector<GeoDomain>> GeoFiles::Site(std::string_view selector) {
  if (!site_) site_ = readList(dir_ / "geosite.dat", "geosite", ParseGeoSiteList, ValidateGeoSiteList);
  if (!*site_) return base::Fail(site_->error());
  // A selector such as "name@a@b" splits into the list name and the attributes a and b, which
  // start at index 1.
  std::vector<std::string> parts = base::Split(selector, "@");
  std::string name = parts.empty() ? std::string() : parts[0];
  for (const auto& e : **site_) {
    if (!base::EqualFold(e.countryCode, name)) continue;
    std::vector<GeoDomain> found;
    for (const auto& d : e.domains) {
      // Starting from true means a selector without attributes keeps every domain of the list.
      bool all = true;
      for (size_t i = 1; i < parts.size() && all; ++i) {
        bool has = false;
        for (const auto& a : d.attributes) has = has || base::EqualFold(a, parts[i]);
        all = has;
      }
      if (!all) continue;
      // Checked only for domains that matched, so a bad value elsewhere in the list does no harm,
      // but one among the matches fails the whole selection.
      if (!base::ValidUTF8(d.value)) {
        return base::Fail(base::errors::New(
            fmt::format("geosite_invalid: a domain of list {} is not UTF-8", base::Quote(e.countryCode))));
      }
      found.push_back(d);
    }
    // If nothing matched, the search goes on to later lists of the same name. Running out gives
    // the same error as an unknown name.
    if (!found.empty()) return found;
  }
  return base::Fail(base::errors::New("geosite_group_unavailable"));
}

Result<GeoIPEntry> LoadGeoIP(const std::filesystem::path& dir, std::string_view code) { return GeoFiles(dir).IP(code); }

// The temporary GeoFiles ends with this call, taking its parsed list along; the returned domains
// are copies and outlive it.
Result<std::vector<GeoDomain>> LoadGeoSite(const std::filesystem::path& dir, std::string_view selector) {
  return GeoFiles(dir).Site(selector);
}

}  // namespace ormel::proxycore
