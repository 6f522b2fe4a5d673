#pragma once
// Geo files made at test time with the core's own writers: small lists with chosen groups,
// lists padded to an exact size, and lists of realistic size for the benchmarks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "internal/proxycore/geodata.h"

namespace ormel::geoassets::testing {

inline std::string IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

inline std::string IPv6Prefix(uint16_t first) {
  std::string s(16, '\0');
  s[0] = static_cast<char>(first >> 8);
  s[1] = static_cast<char>(first & 0xff);
  return s;
}

// Appends one unknown top-level field (which readers skip) so that the list is exactly size
// bytes long; size must leave room for the field's key and length.
inline std::string PadTo(std::string list, size_t size) {
  size_t room = size - list.size();
  for (size_t lenBytes = 1; lenBytes <= 5; ++lenBytes) {
    if (room < 1 + lenBytes) break;
    uint64_t n = room - 1 - lenBytes;
    size_t need = 1;
    for (uint64_t v = n; v >= 0x80; v >>= 7) ++need;
    if (need != lenBytes) continue;
    list.push_back(static_cast<char>((15u << 3) | 2));  // field 15, length-delimited
    for (uint64_t v = n; ; v >>= 7) {
      if (v < 0x80) {
        list.push_back(static_cast<char>(v));
        break;
      }
      list.push_back(static_cast<char>((v & 0x7f) | 0x80));
    }
    list.append(n, 'p');
    return list;
  }
  return list;
}

// About approxBytes of geo IP list: two-letter codes with /24 (and a few IPv6 /32)
// networks, after the given entries.
inline std::string RealisticGeoIP(size_t approxBytes, std::vector<proxycore::GeoIPEntry> entries = {}) {
  // Each IPv4 CIDR costs about 10 bytes on the wire.
  size_t cidrs = approxBytes / 10;
  size_t perCountry = cidrs / 250 + 1;
  uint32_t next = 0x01000000;
  for (int c = 0; c < 250; ++c) {
    proxycore::GeoIPEntry e;
    e.countryCode = {static_cast<char>('A' + c / 26), static_cast<char>('A' + c % 26)};
    for (size_t i = 0; i < perCountry; ++i, next += 256) {
      e.cidrs.push_back({IPv4(next >> 24, next >> 16, next >> 8, 0), 24});
    }
    e.cidrs.push_back({IPv6Prefix(static_cast<uint16_t>(0x2000 + c)), 32});
    entries.push_back(std::move(e));
  }
  return proxycore::EncodeGeoIPList(entries);
}

// About approxBytes of geo site list: named lists of domains of every type, some with
// attributes, after the given entries.
inline std::string RealisticGeoSite(size_t approxBytes, std::vector<proxycore::GeoSiteEntry> entries = {}) {
  using proxycore::DomainType;
  // A domain costs about 23 bytes on the wire.
  size_t domains = approxBytes / 23;
  size_t perList = 400;
  for (size_t l = 0, made = 0; made < domains; ++l) {
    proxycore::GeoSiteEntry e;
    e.countryCode = "list-" + std::to_string(l);
    for (size_t i = 0; i < perList && made < domains; ++i, ++made) {
      proxycore::GeoDomain d;
      // About one pattern in a hundred domains, as in the published lists.
      switch (i % 100 == 0 ? 0 : i % 10 == 0 ? 4 : i % 10) {
        case 0: d = {DomainType::kRegex, "^cdn[0-9]+\\.site" + std::to_string(i) + "\\.test$", {}}; break;
        case 1: d = {DomainType::kFull, "www.site" + std::to_string(i) + ".test", {}}; break;
        case 2: d = {DomainType::kPlain, "keyword" + std::to_string(i), {}}; break;
        case 3: d = {DomainType::kDomain, "ads" + std::to_string(i) + ".example.test", {"ads"}}; break;
        default: d = {DomainType::kDomain, "site" + std::to_string(i) + ".l" + std::to_string(l) + ".test", {}};
      }
      e.domains.push_back(std::move(d));
    }
    entries.push_back(std::move(e));
  }
  return proxycore::EncodeGeoSiteList(entries);
}

// Valid lists of exactly the minimum sizes the update accepts: one group of one network, one
// group of one domain.
inline std::string MinimumGeoIP(const std::string& code, const std::string& ipv4, uint8_t bits) {
  return PadTo(proxycore::EncodeGeoIPList({{code, {{ipv4, bits}}, false}}), 1'000'000);
}
inline std::string MinimumGeoSite(const std::string& code, const std::string& domain) {
  return PadTo(proxycore::EncodeGeoSiteList({{code, {{proxycore::DomainType::kDomain, domain, {}}}}}), 100'000);
}

inline void WriteFile(const std::filesystem::path& path, std::string_view data) {
  (void)base::WriteFileAtomic(path, data, 0644);
}

}  // namespace ormel::geoassets::testing
