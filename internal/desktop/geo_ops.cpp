// The routing screen's operations: the templates on offer, and the geo files' status and
// update, which belong to the service and go over its pipe.
#include <cstdlib>

#include "internal/api/base_urls.h"
#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/geo_output.h"
#include "internal/version/version.h"

namespace ormel::desktop {

// The display fields and the recommended mark are left out when empty, so a reader must accept
// their absence. The five keys from "id" on are written even when empty.
base::OrderedJson routingTemplateOutput(const routing::Template& t) {
  return base::ObjectWriter()
      .SetOmitEmpty("displayName", t.DisplayName)
      .SetOmitEmpty("displayDescription", t.DisplayDescription)
      .SetOmitEmpty("effectSummary", t.EffectSummary)
      .SetOmitEmpty("iconEmoji", t.IconEmoji)
      .SetOmitEmpty("recommended", t.Recommended)
      .SetOmitEmpty("displayHidden", t.DisplayHidden)
      .SetOmitEmpty("displayLocale", t.DisplayLocale)
      .SetOmitEmpty("displayFromCache", t.DisplayFromCache)
      .Set("id", t.ID)
      .Set("name", t.Name)
      .Set("description", t.Description)
      .Set("icon", t.Icon)
      .Set("defaultOutbound", t.DefaultOutbound)
      .Take();
}

namespace {

// Takes the time as JSON so that both status sources can pass their own type. An empty string
// means there is no time, and the key is then left out; a value of another type is written as it
// is.
base::OrderedJson fileOutput(const std::string& name, const std::string& path, bool exists, int64_t size, bool ready,
                             const base::OrderedJson& updatedAt) {
  base::ObjectWriter w;
  w.Set("name", name).Set("path", path).Set("exists", exists).Set("sizeBytes", size).Set("ready", ready);
  if (!(updatedAt.is_string() && updatedAt.get<std::string>().empty())) w.Set("updatedAt", updatedAt);
  return w.Take();
}

// Gives both sources one shape. The "error" key appears when there is a text for it.
base::OrderedJson statusOutput(const std::string& dir, bool ready, base::OrderedJson files, const std::string& err) {
  return base::ObjectWriter()
      .Set("directory", dir)
      .Set("ready", ready)
      .Set("files", files)
      .SetOmitEmpty("error", err)
      .Take();
}

}  // namespace

base::OrderedJson geoAssetStatusOutput(const ipc::GeoAssetStatusResult& r) {
  base::OrderedJson files = base::OrderedJson::array();
  for (const auto& f : r.files) {
    // A zero time would otherwise be written as if it were a real date, so it stays the empty
    // string that fileOutput leaves out.
    base::OrderedJson at = std::string();
    if (!f.updatedAt.IsZero()) at = f.updatedAt;
    files.push_back(fileOutput(f.name, f.path, f.exists, f.sizeBytes, f.ready, at));
  }
  return statusOutput(r.directory, r.ready, std::move(files), r.error);
}

// The same output from a local inspection, so the screen needn't know which source answered.
base::OrderedJson geoAssetStatusOutput(const geoassets::GeoAssetsStatus& s) {
  base::OrderedJson files = base::OrderedJson::array();
  for (const auto& f : s.Files) files.push_back(fileOutput(f.Name, f.Path, f.Exists, f.SizeBytes, f.Ready, f.UpdatedAt));
  return statusOutput(s.Directory, s.Ready, std::move(files), s.Error);
}

// The environment's address, when honoured and not blank, goes in front of the client's addresses
// and doesn't replace them. Their order is kept and duplicates stay.
std::vector<std::string> geoAssetBaseURLs(std::string_view envValue, bool envHonoured,
                                          const std::vector<std::string>& clientBaseURLs) {
  std::vector<std::string> out;
  if (std::string env = base::TrimSpace(envValue); envHonoured && !env.empty()) out.push_back(std::move(env));
  for (std::string u : clientBaseURLs) {
    if (u.ends_with("/api/v1/")) u.resize(u.size() - std::string_view("/api/v1/").size());
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<std::string> App::geoAssetBaseURLs() const {
  // A release build takes no backend from the environment, so neither may the service's
  // downloads of routing data.
  const char* env = std::getenv(std::string(api::kAPIBaseURLEnv).c_str());
  // Both conditions must hold for the variable to count: a channel other than "release" and a
  // build that allows the override. An unset variable is passed as empty text.
  return desktop::geoAssetBaseURLs(env ? env : "", channel_ != "release" && version::AllowsAPIBaseURLOverride(),
                                   apiClient_->BaseURLs());
}

// Keyed by file name. A blank setting adds no entry, so with neither set the map is empty.
std::map<std::string, std::string> App::geoAssetExplicitURLs() const {
  const auto urls = appConfig_->Current().GeoAssetURLs;
  std::map<std::string, std::string> out;
  if (std::string u = base::TrimSpace(urls.GeoIP); !u.empty()) out["geoip.dat"] = u;
  if (std::string u = base::TrimSpace(urls.GeoSite); !u.empty()) out["geosite.dat"] = u;
  return out;
}

base::Result<base::OrderedJson> App::GetRoutingTemplates(const base::Context& ctx) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& t : routingManager_->loadTemplates(ctx).List) out.push_back(routingTemplateOutput(t));
  return out;
}

base::OrderedJson App::GetGeoAssetStatus(const base::Context& ctx) {
  // A failed request isn't reported; the local inspection answers in its place, so this method has
  // no error result.
  if (auto r = ipcClient_->GetGeoAssets(ctx)) return geoAssetStatusOutput(*r);
  // Both programs lie in one folder, so the files beside this one are the service's.
  return geoAssetStatusOutput(geoassets::Inspect(geoAssetDir_));
}

base::Result<base::OrderedJson> App::UpdateGeoAssets(const base::Context& ctx) {
  // The tunnel's state is asked for first, and if it can't be had the update isn't tried.
  // Disconnected and failed are the two states that let it go on; others, such as a connection
  // still being made, give a validation error.
  auto st = ipcClient_->GetStatus(ctx);
  if (!st) return base::Fail(st.error());
  if (st->status != ipc::StatusDisconnected && st->status != ipc::StatusFailed)
    return base::Fail(NewAppError("validation", "geo assets cannot be replaced while tunnel is active"));
  // The service does the download and gets both the base addresses and the per-file ones. Its
  // reply has the same form as a status request, so the screen can show the new state without
  // asking again.
  auto r = ipcClient_->UpdateGeoAssets(ctx, {.baseUrls = geoAssetBaseURLs(), .explicitUrls = geoAssetExplicitURLs()});
  if (!r) return base::Fail(r.error());
  return geoAssetStatusOutput(*r);
}

}  // namespace ormel::desktop
