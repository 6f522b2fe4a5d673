#pragma once
// The geo lists beside the service: geoip.dat (country code -> CIDRs) and geosite.dat (list
// name -> domains), each one protocol-buffer message. Read with a small wire-format reader of
// our own; the writers make the small files tests need.

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Whole-list checks. IP list: at least one entry ("geoip_empty"); each entry with a country
// code and at least one CIDR of 4 or 16 address bytes whose prefix fits the address
// ("geoip_invalid"). Site list: at least one entry ("geosite_empty"); each entry with a
// country code and at least one domain, each with a value, a type of 0..3 and, for a regular
// expression, a pattern RE2 compiles ("geosite_invalid"). The first violation is returned.
base::Error ValidateGeoIPList(const std::vector<GeoIPEntry>& entries);
base::Error ValidateGeoSiteList(const std::vector<GeoSiteEntry>& entries);

std::string EncodeGeoIPList(const std::vector<GeoIPEntry>& entries);
std::string EncodeGeoSiteList(const std::vector<GeoSiteEntry>& entries);

// The geo files of one folder for the loader's "geoip:"/"geosite:" references: each file is
// read, parsed and checked whole (as above) on its first use and kept, failure included, for
// the life of the object, so a document with many references reads each file once. A file
// that fails any check is "geoip_invalid" or "geosite_invalid". Not safe for concurrent use.
// Errors are the short codes "geoip_unavailable", "geoip_invalid", "geoip_group_unavailable"
// and the geosite_ ones; a domain value that is not UTF-8 is "geosite_invalid" (with the list
// named), since the rule built from it could not be carried as it was read.
class GeoFiles {
 public:
  explicit GeoFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  base::Result<GeoIPEntry> IP(std::string_view code);
  // selector is a list name optionally followed by "@attr" parts; only domains carrying every
  // named attribute are returned.
  base::Result<std::vector<GeoDomain>> Site(std::string_view selector);

 private:
  std::filesystem::path dir_;
  std::optional<base::Result<std::vector<GeoIPEntry>>> ip_;
  std::optional<base::Result<std::vector<GeoSiteEntry>>> site_;
};

// One reference read from a folder on its own (the file is read and checked anew for this
// call; the entry returned is the caller's own).
base::Result<GeoIPEntry> LoadGeoIP(const std::filesystem::path& dir, std::string_view code);
base::Result<std::vector<GeoDomain>> LoadGeoSite(const std::filesystem::path& dir, std::string_view selector);

}  // namespace ormel::proxycore
