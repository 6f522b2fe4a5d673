#pragma once
// The geo lists beside the service: geoip.dat (country code -> CIDRs) and geosite.dat (list
// name -> domains), each one protocol-buffer message. Read with a small wire-format reader of
// our own; the writers make the small files tests need.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::proxycore {

struct GeoCIDR {
  std::string ip;  // 4 or 16 address bytes
  uint32_t prefix = 0;
};

struct GeoIPEntry {
  std::string countryCode;
  std::vector<GeoCIDR> cidrs;
  bool reverseMatch = false;
};

enum class DomainType : int { kPlain = 0, kRegex = 1, kDomain = 2, kFull = 3 };

struct GeoDomain {
  DomainType type = DomainType::kPlain;
  std::string value;
  std::vector<std::string> attributes;  // attribute keys
};

struct GeoSiteEntry {
  std::string countryCode;
  std::vector<GeoDomain> domains;
};

// Wire-format parsers; a malformed message is an error ("geo data: ..."). Types outside 0..3
// are kept as read so that a caller's check can refuse them.
base::Result<std::vector<GeoIPEntry>> ParseGeoIPList(std::string_view data);
base::Result<std::vector<GeoSiteEntry>> ParseGeoSiteList(std::string_view data);

std::string EncodeGeoIPList(const std::vector<GeoIPEntry>& entries);
std::string EncodeGeoSiteList(const std::vector<GeoSiteEntry>& entries);

// Reading one group out of the files in a folder, for the loader's "geoip:"/"geosite:"
// references. Errors are the short codes "geoip_unavailable", "geoip_invalid",
// "geoip_group_unavailable" and the geosite_ ones.
base::Result<GeoIPEntry> LoadGeoIP(const std::filesystem::path& dir, std::string_view code);
// selector is a list name optionally followed by "@attr" parts; only domains carrying every
// named attribute are returned.
base::Result<std::vector<GeoDomain>> LoadGeoSite(const std::filesystem::path& dir, std::string_view selector);

}  // namespace ormel::proxycore
