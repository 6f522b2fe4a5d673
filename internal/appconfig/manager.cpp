#include "internal/appconfig/manager.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace ormel::appconfig {

Manager::Manager(Passkey, std::shared_ptr<Fetcher> fetcher, std::shared_ptr<api::DomainMerger> merger,
                 std::string cache_path, std::string product, std::string platform, std::string current_version,
                 std::string build, const base::Clock& clock, std::function<void(std::string_view)> log)
    : fetcher_(std::move(fetcher)),
      merger_(std::move(merger)),
      cachePath_(std::move(cache_path)),
      product_(std::move(product)),
      platform_(std::move(platform)),
      currentVersion_(std::move(current_version)),
      build_(std::move(build)),
      clock_(&clock),
      log_(std::move(log)) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Fetcher> fetcher, std::shared_ptr<api::DomainMerger> merger,
                                    std::string cache_path, std::string product, std::string platform,
                                    std::string current_version, std::string build, const base::Clock& clock,
                                    std::function<void(std::string_view)> log) {
  auto m = std::make_shared<Manager>(Manager::Passkey(), std::move(fetcher), std::move(merger), std::move(cache_path),
                                     std::move(product), std::move(platform), std::move(current_version),
                                     std::move(build), clock, std::move(log));
  m->loadCache();
  return m;
}

Snapshot Manager::Current() const {
  std::lock_guard lock(mu_);
  if (current_) return *current_;
  return DefaultSnapshot(currentVersion_);
}

FeatureFlags Manager::Flags() const { return Current().Flags; }

std::pair<Snapshot, base::Error> Manager::Refresh(const base::Context& ctx) {
  if (!fetcher_) return {Current(), ErrFetcherNotConfigured};
  auto doc = fetcher_->FetchAppConfig(ctx, build_);
  if (!doc) return {Current(), doc.error()};
  Snapshot s = Build(product_, platform_, currentVersion_, clock_->Now(), *doc);
  mergeDomains(s.APIDomains);
  {
    std::lock_guard lock(mu_);
    current_ = s;
  }
  saveCache(s);
  return {std::move(s), base::Error()};
}

void Manager::mergeDomains(const std::vector<api::APIDomain>& domains) const {
  if (merger_) merger_->MergeDomains(domains);
}

void Manager::saveCache(const Snapshot& s) const {
  if (cachePath_.empty()) return;
  std::filesystem::path path(cachePath_);
  base::Error e;
  if (path.has_parent_path()) e = base::MkdirAll(path.parent_path(), 0700);
  if (!e) {
    Snapshot copy = s;
    // The analytics identity is the backend's to hand out each run, never ours to keep.
    if (copy.ClientReporting) copy.ClientReporting->AnalyticsUID.clear();
    base::OrderedJson j = copy;
    // Replaced whole by a rename (never through a link) rather than in place: two refreshes at
    // once, a full disk or a reader in another process never leave or see a torn file; the
    // one that stores last wins with its whole file.
    e = base::WriteStateFile(path, base::DumpIndent(j), 0600);
  }
  if (e && log_) log_("app config cache save failed: " + e.Message());
}

void Manager::loadCache() {
  if (cachePath_.empty()) return;
  auto data = base::ReadStateFile(cachePath_, {.skip_bom = true});
  if (!data) return;
  auto parsed = base::Parse(*data);
  if (!parsed || !parsed->is_object()) return;
  Snapshot s;
  if (DecodeJson(*parsed, s, std::string_view{})) return;
  if (auto it = parsed->find("rawFlags"); it != parsed->end() && !it->is_null()) s.Flags = ParseFeatureFlags(s.RawFlags);
  if (s.ProbeTargets.empty()) s.ProbeTargets = BuiltinProbeTargets();
  s.FromCache = true;
  // An update decided by an older version must never survive the update itself.
  s.Update = Decide(currentVersion_, s.Policy);
  std::vector<api::APIDomain> domains = s.APIDomains;
  {
    std::lock_guard lock(mu_);
    current_ = std::move(s);
  }
  mergeDomains(domains);
}

}  // namespace ormel::appconfig
