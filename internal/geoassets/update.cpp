/*
 * Fetches the geo asset files and puts them in place as a set: the downloads go to a candidate
 * folder inside the destination, and the moves start once all of them have passed their checks.
 * The entry points build the client and the list of known hosts, then hand over to
 * updateWithClient. For each asset it gathers addresses, drops those whose host and port are not
 * known, and tries the rest in order until one succeeds. A try runs through fetch, which checks
 * redirects itself, then a temporary file, a size check and validateAsset. Scope guards remove the
 * temporary file and the candidate folder on the way out.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "build_settings.h"
#include "internal/api/base_urls.h"
#include "internal/api/url.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/geoassets/geoassets.h"
#include "internal/version/version.h"

namespace ormel::geoassets {

namespace errors = base::errors;
using base::Error;

namespace {

// Runs a clean-up on every way out of a scope unless dismissed.
template <class F>
class scopeExit {
 public:
  explicit scopeExit(F f) : f_(std::move(f)) {}
  ~scopeExit() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F f_;
  bool armed_ = true;
};

// "host:port" of an https address, the port 443 when it names none; empty when it does not parse.
std::string hostOf(std::string_view url) {
  auto u = api::ParseURL(base::TrimSpace(url));
  if (!u || u->Hostname().empty()) return {};
  const std::string port = u->Port().empty() ? "443" : u->Port();
  const std::string host = u->Hostname();
  // An IPv6 name holds colons itself, so it gets brackets to keep the port apart: ::1 without a
  // port becomes [::1]:443.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// A known host is "host" (port 443) or "host:port"; both parts must match.
bool knownHost(std::string_view url, const std::vector<std::string>& hosts) {
  std::string h = hostOf(url);
  // Without this return an unreadable address would match an unreadable entry of the list, since
  // hostOf gives an empty string for both.
  if (h.empty()) return false;
  for (const auto& k : hosts) {
    if (base::EqualFold(h, hostOf("https://" + k + "/"))) return true;
  }
  return false;
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than it was given, so the loop drops what was taken and goes on
    // with the rest. A call interrupted by a signal before it wrote anything is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::MakeOSError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ".<name>.<random>.tmp" beside target, created new.
base::Result<std::pair<std::filesystem::path, int>> createTemp(const std::filesystem::path& target,
                                                               std::string_view name) {
  // O_EXCL makes open fail when the name is taken, and that one error leads to a new random name,
  // up to eight times; other errors end the search. On success the caller owns both the open
  // descriptor and the file.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t r = 0;
    if (!base::RandomBytes(&r, sizeof r)) return base::Fail(errors::New("random source failed"));
    std::filesystem::path p = target.parent_path() / fmt::format(".{}.{}.tmp", name, r);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{p, fd};
    if (errno != EEXIST) return base::Fail(base::MakeOSError("open", p.string(), errno));
  }
  return base::Fail(errors::New("no free temporary file name"));
}

// Replaces an existing file at to in one step, so a reader finds the old or the new content and no
// mixture. Both paths must be on one file system, which is why the temporary places lie below the
// destination.
Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return base::MakeOSError("rename", from.string(), errno);
  return {};
}

// Ten redirects are followed and an eleventh is an error, so one address costs at most eleven
// requests.
constexpr int kMaxRedirects = 10;

}  // namespace

// Duplicates are kept, as the list is merely searched by knownHost. Addresses that hostOf cannot
// read are left out.
std::vector<std::string> KnownAssetHosts() {
  std::vector<std::string> hosts;
  auto add = [&](std::string_view url) {
    std::string h = hostOf(url);
    if (!h.empty()) hosts.push_back(std::move(h));
  };
  for (const auto& u : api::BuiltInBaseURLs()) add(u);
  // On the dev and test channels ORMEL_API_BASE_URL names the backend; release ignores it.
  for (const auto& u : api::DefaultBaseURLCandidates(version::AppChannel())) add(u);
  // Added as the build gives it, without hostOf; knownHost supplies port 443 later if the setting
  // names none.
  if (std::string_view h = ORMEL_BUILD_GEO_ASSET_HOST; !h.empty()) hosts.emplace_back(h);
  for (const AssetFile& asset : Assets()) add(asset.defaultURL);
  return hosts;
}

// Returns an empty string for a base that is not an absolute https address, which candidates then
// skips.
std::string apiAssetURL(std::string_view baseURL, std::string_view name) {
  auto u = api::ParseURL(base::TrimSpace(baseURL));
  if (!u || u->Scheme != "https" || u->Host.empty()) return {};
  u->HasUser = false;
  u->User.clear();
  u->RawQuery.clear();
  u->ForceQuery = false;
  u->Fragment.clear();
  while (u->Path.ends_with('/')) u->Path.pop_back();
  return api::ensureAPIPrefix(u->String()) + "/assets/" + std::string(name);
}

// The order is the order of the tries: the explicit address, then one for each base, then the
// default. Of addresses that differ in letter case alone, the first spelling stays.
std::vector<std::string> candidates(std::string_view name, std::string_view defaultURL, std::string_view explicitURL,
                                    const std::vector<std::string>& baseURLs) {
  std::vector<std::string> out;
  auto add = [&](std::string u) {
    if (u.empty()) return;
    for (const auto& o : out) {
      if (base::EqualFold(o, u)) return;
    }
    out.push_back(std::move(u));
  };
  std::string e = base::TrimSpace(explicitURL);
  if (base::HasPrefixFold(e, "https://")) add(e);
  for (const auto& b : baseURLs) add(apiAssetURL(b, name));
  add(std::string(defaultURL));
  return out;
}

namespace {

// GET of url; redirects are followed only while they stay on known hosts (every hop, not only
// the first address, must be one the service trusts).
base::Result<platform::HTTPResponse> fetch(const base::Context& ctx, const platform::HTTPClient& client,
                                           std::string_view url, const UpdateOptions& opts) {
  std::string current(url);
  for (int hop = 0;; ++hop) {
    platform::HTTPRequest req;
    req.url = current;
    req.max_body = opts.maxBytes;
    // The client must hand redirects back instead of following them, because the next host has to
    // be checked before it is contacted.
    req.follow_redirects = false;
    auto resp = client.Do(ctx, req);
    if (!resp) return resp;
    bool redirect = resp->status == 301 || resp->status == 302 || resp->status == 303 || resp->status == 307 ||
                    resp->status == 308;
    std::string location = resp->headers.Get("Location");
    // A redirect status without a Location is returned as an ordinary response, and downloadOnce
    // then reports its status as a failure.
    if (!redirect || location.empty()) return resp;
    if (hop >= kMaxRedirects) return base::Fail(errors::New(fmt::format("{}: stopped after {} redirects", url, hop)));
    auto from = api::ParseURL(current);
    auto to = api::ParseURL(location);
    if (!from || !to) return base::Fail(errors::New(fmt::format("{}: unreadable redirect", current)));
    // A relative Location is resolved against the address of this hop, not the first one, so
    // "/store/geoip.dat" stays on the host and port that sent it.
    current = api::ResolveReference(*from, *to).String();
    if (!base::HasPrefixFold(current, "https://") || !knownHost(current, opts.knownHosts)) {
      return base::Fail(errors::New(fmt::format("{}: redirect to a host that is not known", url)));
    }
  }
}

}  // namespace

// Puts a checked file at target and returns an empty error, or returns the failure with target
// untouched.
Error downloadOnce(const base::Context& ctx, const platform::HTTPClient& client, const std::filesystem::path& target,
                   std::string_view url, const AssetFile& asset, const UpdateOptions& opts) {
  const size_t maxBytes = opts.maxBytes;
  // One limit for the attempt as a whole: every redirect hop and the body share it.
  auto [attempt, cancel] = base::WithTimeout(ctx, opts.attemptLimit);
  auto resp = fetch(attempt, client, url, opts);
  cancel();
  if (!resp) {
    // A deadline that passes while the caller's context is still alive is this attempt's own limit
    // and gets a message with the milliseconds. If the caller's context has ended, its error goes
    // on unchanged so that it can be recognised.
    if (!ctx.Err() && base::errors::Is(resp.error(), base::DeadlineExceeded)) {
      return errors::New(fmt::format("{}: not downloaded within {} ms", url, base::DurationMillis(opts.attemptLimit)));
    }
    return resp.error();
  }
  if (resp->status < 200 || resp->status > 299) return errors::New(fmt::format("{} returned HTTP {}", url, resp->status));
  if (resp->body_error) return resp->body_error;
  if (resp->truncated) return errors::New(fmt::format("{} too large: more than {} bytes", asset.name, maxBytes));

  auto tmp = createTemp(target, asset.name);
  if (!tmp) return tmp.error();
  auto [tmpPath, fd] = *tmp;
  // Set before the first write, so each failure below removes the file. It is dismissed after the
  // rename, when nothing is left under the temporary name.
  scopeExit removeTemp([&] { (void)base::Remove(tmpPath); });
  Error werr = writeAll(fd, resp->body, tmpPath.string());
  // The descriptor is closed whether or not the write worked. A close error counts too, since it
  // may report a late write failure, but it does not hide an earlier one.
  if (::close(fd) != 0 && !werr) werr = base::MakeOSError("close", tmpPath.string(), errno);
  if (werr) return werr;
  if (static_cast<int64_t>(resp->body.size()) < asset.minSize) {
    return errors::New(fmt::format("{} too small: {} bytes", asset.name, resp->body.size()));
  }
  // The check runs on what was read back from disk, so it covers the stored bytes and not just the
  // response in memory.
  auto back = base::ReadFile(tmpPath);
  if (!back) return back.error();
  if (Error e = validateAsset(asset.name, *back)) return e;
  if (Error e = renameFile(tmpPath, target)) return e;
  removeTemp.Dismiss();
  return {};
}

Error downloadFile(const base::Context& ctx, const platform::HTTPClient& client, const std::filesystem::path& dir,
                   const std::vector<std::string>& urls, const AssetFile& asset, const UpdateOptions& opts) {
  if (urls.empty()) return errors::New(fmt::format("{} update failed: no download URL", asset.name));
  Error last;
  for (const auto& u : urls) {
    last = downloadOnce(ctx, client, dir / asset.name, u, asset, opts);
    if (!last) return {};
    if (ctx.Err()) break;  // every further address would fail the same way
  }
  // The last failure stays inside this error, so a caller can still find base::Canceled in it with
  // errors::Is.
  return errors::Errorf("{} update failed: {}", asset.name, last);
}

// The status is inspected anew on each return and describes the folder as it is then, also after a
// failure. A blank dir means the directory taken from the executable.
std::pair<GeoAssetsStatus, Error> updateWithClient(const base::Context& ctx, const platform::HTTPClient& client,
                                                   std::string_view dir,
                                                   const std::map<std::string, std::string>& explicitURLs,
                                                   const std::vector<std::string>& baseURLs, const UpdateOptions& opts) {
  std::string d = base::TrimSpace(dir);
  if (d.empty()) d = DirectoryFromExecutable().string();
  if (Error e = base::MkdirAll(d, 0755)) return {Inspect(d), e};
  auto tmp = base::MkdirTemp(d, ".geo-candidate-");
  if (!tmp) return {Inspect(d), tmp.error()};
  scopeExit removeTemp([&] { (void)base::RemoveAll(*tmp); });
  // Copies the message into the status for download and move failures. The folder errors above and
  // the cancellation check below return without it, leaving whatever Inspect reports.
  auto failed = [&](Error e) {
    GeoAssetsStatus s = Inspect(d);
    s.Error = e.Message();
    return std::pair{std::move(s), std::move(e)};
  };

  for (const AssetFile& asset : Assets()) {
    std::string name(asset.name);
    std::string def(asset.defaultURL);
    if (auto it = opts.defaultURLs.find(name); it != opts.defaultURLs.end()) def = it->second;
    std::string expl;
    if (auto it = explicitURLs.find(name); it != explicitURLs.end()) expl = it->second;
    std::vector<std::string> urls;
    for (auto& u : candidates(name, def, expl, baseURLs)) {
      if (knownHost(u, opts.knownHosts)) urls.push_back(std::move(u));
    }
    // The first asset without a good download ends the update, before anything has been moved.
    if (Error e = downloadFile(ctx, client, *tmp, urls, asset, opts)) return failed(std::move(e));
  }
  // Last point at which cancellation leaves all the old files in place; the moves below no longer
  // look at the context.
  if (Error e = ctx.Err()) return {Inspect(d), e};
  // Each move is atomic but the series is not: if the second fails, the first new file stays.
  for (const AssetFile& asset : Assets()) {
    if (Error e = renameFile(std::filesystem::path(*tmp) / asset.name, std::filesystem::path(d) / asset.name)) {
      return failed(std::move(e));
    }
  }
  return {Inspect(d), Error()};
}

platform::HTTPClientOptions DownloadClientOptions() {
  platform::HTTPClientOptions copts;
  copts.timeout = kDownloadTimeout;
  return copts;
}

// The known hosts are worked out on each call; the remaining options keep their defaults.
std::pair<GeoAssetsStatus, Error> UpdateWithClientOptions(const base::Context& ctx,
                                                          const platform::HTTPClientOptions& clientOptions,
                                                          std::string_view dir,
                                                          const std::map<std::string, std::string>& explicitURLs,
                                                          const std::vector<std::string>& baseURLs) {
  platform::HTTPClient client(clientOptions);
  UpdateOptions opts;
  opts.knownHosts = KnownAssetHosts();
  return updateWithClient(ctx, client, dir, explicitURLs, baseURLs, opts);
}

std::pair<GeoAssetsStatus, Error> UpdateWithSources(const base::Context& ctx, std::string_view dir,
                                                    const std::map<std::string, std::string>& explicitURLs,
                                                    const std::vector<std::string>& baseURLs) {
  return UpdateWithClientOptions(ctx, DownloadClientOptions(), dir, explicitURLs, baseURLs);
}

}  // namespace ormel::geoassets
