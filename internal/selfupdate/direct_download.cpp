/*
 * Decodes the description of a downloadable update and checks it: the version must match the
 * expected one, the URL must lie on the configured asset host, and hash and size must be well
 * formed. A failed check returns an Error made by fail, which pairs a code with a cause, and
 * CodeOf reduces an error to such a code. The overloads without a host argument take it from
 * AssetHost.
 */
#include "internal/selfupdate/direct_download.h"

#include <fmt/format.h>

#include "asset_host.h"
#include "internal/api/url.h"
#include "internal/base/context.h"
#include "internal/base/text.h"

namespace ormel::selfupdate {

// Fields are read into a fresh value and moved over only after the reader reports no error, so a
// failed decode leaves the target as it was.
base::Error DecodeJson(const base::Json& v, DirectDownload& out, std::string_view path) {
  DirectDownload fresh;
  base::Error err = base::ObjectReader(v, path)
                        .Get("version", fresh.Version)
                        .Get("build", fresh.Build)
                        .Get("url", fresh.URL)
                        .Get("sha256", fresh.SHA256)
                        .Get("size_bytes", fresh.SizeBytes)
                        .Err();
  if (err) return err;
  out = std::move(fresh);
  return {};
}

void to_json(base::OrderedJson& j, const DirectDownload& d) {
  j = base::ObjectWriter()
          .Set("version", d.Version)
          .SetOmitEmpty("build", d.Build)
          .Set("url", d.URL)
          .Set("sha256", d.SHA256)
          .Set("size_bytes", d.SizeBytes)
          .Take();
}

std::string AssetHost() { return ORMEL_BUILD_UPDATE_ASSET_HOST; }

std::vector<base::Error> Error::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

base::Error fail(std::string_view code, base::Error cause) {
  return base::errors::Make<Error>(std::string(code), std::move(cause));
}

base::Error fail(std::string_view code, std::string cause) { return fail(code, base::errors::New(std::move(cause))); }

std::string CodeOf(const base::Error& err) {
  if (!err) return {};
  // An Error's own code wins even when its cause is a cancellation; an error of neither kind
  // counts as a network failure.
  if (const auto* e = base::errors::As<Error>(err)) return e->Code();
  if (base::errors::Is(err, base::Canceled)) return std::string(kCodeCancelled);
  return std::string(kCodeNetwork);
}

namespace {

base::Error updateError(std::string_view code, std::string cause) { return fail(code, std::move(cause)); }

// The URL as it may appear in a message: a password in the user information is masked.
std::string redacted(api::URL u) {
  if (u.HasUser) {
    // Without a colon there is no password and the user name stays visible; "bob:pw" becomes
    // "bob:xxxxx".
    auto colon = u.User.find(':');
    if (colon != std::string::npos) u.User = u.User.substr(0, colon + 1) + "xxxxx";
  }
  return u.String();
}

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Error CheckURL(std::string_view raw, std::string_view asset_host) {
  auto parsed = api::ParseURL(base::TrimSpace(raw));
  if (!parsed) return fail(kCodeHostNotAllowed, parsed.error());
  const api::URL& u = *parsed;
  std::string port = u.Port();
  // An empty asset host refuses every URL, port 443 may be spelled out while 8443 is refused, and
  // user information or an opaque form fails even on the right host. Scheme and host ignore case.
  bool ok = base::EqualFold(u.Scheme, "https") && !asset_host.empty() && base::EqualFold(u.Hostname(), asset_host) &&
            (port.empty() || port == "443") && !u.HasUser && u.Opaque.empty();
  if (!ok) {
    return updateError(kCodeHostNotAllowed,
                       fmt::format("url {} is not under https://{}/", base::Quote(redacted(u)), asset_host));
  }
  // A path of slashes alone names no file, so "/" is refused like an empty path.
  if (base::Trim(u.Path, "/").empty()) return updateError(kCodeHostNotAllowed, "url has no file path");
  return {};
}

base::Error CheckURL(std::string_view raw) { return CheckURL(raw, AssetHost()); }

base::Error Validate(const std::optional<DirectDownload>& dd, std::string_view latest, std::string_view asset_host) {
  if (!dd) return updateError(kCodeInvalidPackage, "missing");
  // An empty version matches nothing, an empty latest version included.
  std::string version = base::TrimSpace(dd->Version);
  // Compared as text after trimming, so " 1.2.0" matches "1.2.0" but "1.2" does not.
  if (version.empty() || version != base::TrimSpace(latest)) {
    return updateError(kCodeInvalidPackage, fmt::format("version {} does not match latest {}", base::Quote(dd->Version),
                                                        base::Quote(latest)));
  }
  // The URL error is passed on with its own code, so a wrong host is not reported as an invalid
  // package.
  if (base::Error e = CheckURL(dd->URL, asset_host)) return e;
  if (!isLowerHex64(dd->SHA256)) return updateError(kCodeInvalidPackage, "sha256 must be 64 lowercase hex characters");
  if (dd->SizeBytes <= 0) return updateError(kCodeInvalidPackage, "size_bytes must be positive");
  return {};
}

base::Error Validate(const std::optional<DirectDownload>& dd, std::string_view latest) {
  return Validate(dd, latest, AssetHost());
}

}  // namespace ormel::selfupdate
