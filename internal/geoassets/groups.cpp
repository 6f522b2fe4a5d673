#include "internal/geoassets/geoassets.h"

// The core reads its "geoip:"/"geosite:" references with the same code, so a rule that
// passes the check here is the rule the core loads.

namespace ormel::geoassets {

base::Result<proxycore::GeoIPEntry> ReadIPGroup(const std::filesystem::path& dir, std::string_view code) {
  return proxycore::LoadGeoIP(dir, code);
}

base::Result<std::vector<proxycore::GeoDomain>> ReadSiteGroup(const std::filesystem::path& dir, std::string_view selector) {
  return proxycore::LoadGeoSite(dir, selector);
}

}  // namespace ormel::geoassets
