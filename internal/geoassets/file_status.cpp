/*
 * Reports whether the geo files in a folder are present and usable, and checks a file's content
 * against its list format. Inspect settles the folder and walks Assets(), and assetFileStatus
 * opens each file, passes its bytes to validateAsset and hashes them. Nothing is remembered
 * between calls, so each Inspect reads the files again. ToJSON gives one file's result its outward
 * form.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "build_settings.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/geoassets/geoassets.h"
#include "internal/platform/folders.h"

namespace ormel::geoassets {

namespace {

// Closes a descriptor on every way out.
struct fdCloser {
  // May be -1 from a failed open, which the destructor skips.
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the rest of fd; false on a read error.
bool readAll(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Fills the status in stages, and an early return leaves the later fields at their defaults.
// O_NONBLOCK keeps the open from hanging on a pipe of that name that has no writer.
FileStatus assetFileStatus(const std::filesystem::path& dir, const AssetFile& asset) {
  FileStatus f;
  f.Name = std::string(asset.name);
  std::filesystem::path path = dir / asset.name;
  f.Path = path.string();
  // Size, time and content all come from one open file, so a file replaced meanwhile is
  // seen whole, old or new.
  fdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st{};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || S_ISDIR(st.st_mode)) return f;
  f.Exists = true;
  f.SizeBytes = st.st_size;
  f.UpdatedAt = base::FormatRFC3339(base::InLocal(base::Time::FromUnix(st.st_mtim.tv_sec)));
  // A geoip.dat of 999,999 bytes stops here: it exists with size and time, but is not ready and
  // has no version.
  if (!S_ISREG(st.st_mode) || st.st_size < asset.minSize) return f;
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  // The file may have shrunk since fstat, so the minimum is checked again on what was read.
  if (!readAll(fd.fd, content) || static_cast<int64_t>(content.size()) < asset.minSize) return f;
  // A set error means the content was refused.
  if (validateAsset(asset.name, content)) return f;
  f.Ready = true;
  f.Version = base::Sha256Hex(content);
  return f;
}

}  // namespace

const std::vector<AssetFile>& Assets() {
  static const std::vector<AssetFile> table = {
      {"geoip.dat", 1'000'000, ORMEL_BUILD_GEOIP_URL},
      {"geosite.dat", 100'000, ORMEL_BUILD_GEOSITE_URL},
  };
  return table;
}

// The ordered type writes the keys in the order they are assigned here.
nlohmann::ordered_json ToJSON(const FileStatus& f) {
  nlohmann::ordered_json j;
  j["name"] = f.Name;
  j["path"] = f.Path;
  j["exists"] = f.Exists;
  j["sizeBytes"] = f.SizeBytes;
  j["ready"] = f.Ready;
  if (!f.UpdatedAt.empty()) j["updatedAt"] = f.UpdatedAt;
  if (!f.Version.empty()) j["version"] = f.Version;
  return j;
}

std::filesystem::path DirectoryFromExecutable() { return platform::ProgramDir(); }

GeoAssetsStatus Inspect(std::string_view dir) {
  std::string d = base::TrimSpace(dir);
  GeoAssetsStatus s;
  s.Directory = d.empty() ? DirectoryFromExecutable().string() : d;
  s.Ready = true;
  for (const AssetFile& asset : Assets()) {
    s.Files.push_back(assetFileStatus(s.Directory, asset));
    // The file is appended before its result counts, so one that is not ready still shows in the
    // list.
    s.Ready = s.Ready && s.Files.back().Ready;
  }
  return s;
}

// A list that cannot be parsed gets its code here; one that parses gets whatever error the proxy
// core's check returns, or none.
base::Error validateAsset(std::string_view name, std::string_view content) {
  if (name == "geoip.dat") {
    auto list = proxycore::ParseGeoIPList(content);
    if (!list) return base::errors::New("geoip_invalid");
    return proxycore::ValidateGeoIPList(*list);
  }
  if (name == "geosite.dat") {
    auto list = proxycore::ParseGeoSiteList(content);
    if (!list) return base::errors::New("geosite_invalid");
    return proxycore::ValidateGeoSiteList(*list);
  }
  return base::errors::New("geoasset_unknown");
}

}  // namespace ormel::geoassets
