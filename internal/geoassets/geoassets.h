#pragma once
// The geo files beside the service (geoip.dat and geosite.dat, the proxy core's geo IP and
// geo site lists): their status, update from download addresses, and single groups read out
// for the check of routing rules. The functions hold no state and may run on any thread; an
// update and an Inspect may overlap, and Inspect then sees the old or the new file, never a
// partial one.
//
// Updates fetch only from hosts the service itself knows (the built-in backend hosts, the
// host of ORMEL_API_BASE_URL where the build takes it, the asset host and the hosts of the
// two default addresses): the addresses come from a local client, and what they serve would
// decide which traffic goes around the tunnel for every user of the machine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/http_client.h"
#include "internal/proxycore/geodata.h"

namespace ormel::geoassets {

struct AssetFile {
  std::string_view name;
  int64_t minSize = 0;
  std::string_view defaultURL;  // a build setting
};

// The asset table; every loop walks it in this order.
const std::vector<AssetFile>& Assets();

// A download longer than this is cut off and refused.
inline constexpr size_t kMaxAssetBytes = 64u << 20;
// The limit of each request of UpdateWithSources, body included.
inline constexpr base::Duration kDownloadTimeout = std::chrono::seconds(90);

struct FileStatus {
  std::string Name;
  std::string Path;
  bool Exists = false;  // the path exists and is not a folder
  int64_t SizeBytes = 0;
  bool Ready = false;     // at least the minimum size, readable and valid
  std::string UpdatedAt;  // modification time, RFC 3339 in whole seconds, local offset
  std::string Version;    // SHA-256 of the content, only when ready
};

struct GeoAssetsStatus {
  std::string Directory;
  bool Ready = false;  // every file ready
  std::vector<FileStatus> Files;
  std::string Error;  // the failure of an update's download or move
};

// {"name","path","exists","sizeBytes","ready","updatedAt"?,"version"?}, the optional ones
// left out when empty.
nlohmann::ordered_json ToJSON(const FileStatus& f);

// The program folder, or "." when the executable's path cannot be read.
std::filesystem::path DirectoryFromExecutable();

// Never fails: a problem shows as a file that is not ready. White space around dir is
// removed; empty means DirectoryFromExecutable.
GeoAssetsStatus Inspect(std::string_view dir);

struct UpdateOptions {
  // Hosts downloads may come from, "host" (port 443) or "host:port", the host compared without
  // regard to letter case and the port exactly; addresses elsewhere are dropped from the
  // candidates and redirects there refused.
  std::vector<std::string> knownHosts;
  size_t maxBytes = kMaxAssetBytes;
  // One address's download as a whole, its redirects included.
  base::Duration attemptLimit = kDownloadTimeout;
  // Replaces the table's default address of a file (tests).
  std::map<std::string, std::string> defaultURLs;
};

// The hosts UpdateWithSources fetches from.
std::vector<std::string> KnownAssetHosts();

// Downloads both files into a temporary folder inside dir, checks them, and only then moves
// them over the files in dir. Returns the status of dir as it then is and the failure:
// "<file> update failed: <last error>", "<file> update failed: no download URL", the
// context's error, or an error making the folders or moving a file. Download and move
// failures are also the status's Error. A 90 s limit per address (redirects included), the
// system's roots.
std::pair<GeoAssetsStatus, base::Error> UpdateWithSources(const base::Context& ctx, std::string_view dir,
                                                          const std::map<std::string, std::string>& explicitURLs,
                                                          const std::vector<std::string>& baseURLs);

// The client UpdateWithSources downloads with: the system's roots, kDownloadTimeout per request.
platform::HTTPClientOptions DownloadClientOptions();

// UpdateWithSources over a client of the options given (a test mode's dial hook and
// certificate authority), from the same known hosts.
std::pair<GeoAssetsStatus, base::Error> UpdateWithClientOptions(const base::Context& ctx,
                                                                const platform::HTTPClientOptions& clientOptions,
                                                                std::string_view dir,
                                                                const std::map<std::string, std::string>& explicitURLs,
                                                                const std::vector<std::string>& baseURLs);

// The same with the client and options given.
std::pair<GeoAssetsStatus, base::Error> updateWithClient(const base::Context& ctx, const platform::HTTPClient& client,
                                                         std::string_view dir,
                                                         const std::map<std::string, std::string>& explicitURLs,
                                                         const std::vector<std::string>& baseURLs,
                                                         const UpdateOptions& opts);

// The URLs to try for a file, in order, none twice (compared without regard to case): the
// explicit one when it is https, the asset URL on each base, the default.
std::vector<std::string> candidates(std::string_view name, std::string_view defaultURL, std::string_view explicitURL,
                                    const std::vector<std::string>& baseURLs);

// "<base without user, query and fragment>[/api/v1]/assets/<name>" for an https base with a
// host; empty otherwise.
std::string apiAssetURL(std::string_view baseURL, std::string_view name);

// Tries the URLs in order into dir/<name>; the first success ends it.
base::Error downloadFile(const base::Context& ctx, const platform::HTTPClient& client, const std::filesystem::path& dir,
                         const std::vector<std::string>& urls, const AssetFile& asset, const UpdateOptions& opts);

// One GET of url into target: "<url> returned HTTP <status>", "<file> too small: <n> bytes",
// "<file> too large: more than <n> bytes", a refused redirect (one that leaves the known
// hosts or https), a transport error, a check's error or a file error. The temporary file
// beside target is removed on every way out.
base::Error downloadOnce(const base::Context& ctx, const platform::HTTPClient& client,
                         const std::filesystem::path& target, std::string_view url, const AssetFile& asset,
                         const UpdateOptions& opts);

// Parses content as the named file's list and checks the whole list: "geoip_invalid",
// "geoip_empty", "geosite_invalid", "geosite_empty", or "geoasset_unknown" for a name
// outside the table.
base::Error validateAsset(std::string_view name, std::string_view content);

// One group read from the files in dir, which are read and checked anew on each call:
// "geoip_unavailable", "geoip_invalid", "geoip_group_unavailable" and the geosite_ ones.
// The entry is the caller's own (it may mark it as a reverse match).
base::Result<proxycore::GeoIPEntry> ReadIPGroup(const std::filesystem::path& dir, std::string_view code);
// selector: a list name, optionally followed by "@" and attribute names; the first matching entry
// that has domains carrying every named attribute gives them.
base::Result<std::vector<proxycore::GeoDomain>> ReadSiteGroup(const std::filesystem::path& dir, std::string_view selector);

}  // namespace ormel::geoassets
