#pragma once
// The current app configuration: fetched from the backend, kept in memory and in the cache
// file app-config.json, so that the program starts with the last configuration it knew.
//
// Lock: mu_ guards current_ only; fetching, building, merging domains and writing the cache
// run outside it. Two refreshes may run at once; the one that stores last wins.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/client.h"
#include "internal/appconfig/app_config_response.h"
#include "internal/appconfig/feature_flags.h"
#include "internal/appconfig/snapshot.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace ormel::appconfig {

inline constexpr std::string_view kCacheFileName = "app-config.json";

inline const base::Error ErrFetcherNotConfigured = base::errors::New("config fetcher not configured");

// Fetches the configuration document (the backend's configuration service).
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Result<AppConfigResponse> FetchAppConfig(const base::Context& ctx, std::string_view build) = 0;
};

class Manager {
 public:
  struct Passkey {
    explicit Passkey() = default;
  };
  Manager(Passkey, std::shared_ptr<Fetcher> fetcher, std::shared_ptr<api::DomainMerger> merger,
          std::string cache_path, std::string product, std::string platform, std::string current_version,
          std::string build, const base::Clock& clock, std::function<void(std::string_view)> log);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the current snapshot, or the defaults when there is none.
  Snapshot Current() const;
  // The new snapshot on success; on failure the current one (or the defaults) and the error.
  std::pair<Snapshot, base::Error> Refresh(const base::Context& ctx);
  FeatureFlags Flags() const;

 private:
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<Fetcher>, std::shared_ptr<api::DomainMerger>,
                                             std::string, std::string, std::string, std::string, std::string,
                                             const base::Clock&, std::function<void(std::string_view)>);
  void loadCache();
  void saveCache(const Snapshot& s) const;
  void mergeDomains(const std::vector<api::APIDomain>& domains) const;

  std::shared_ptr<Fetcher> fetcher_;
  std::shared_ptr<api::DomainMerger> merger_;
  std::string cachePath_;
  std::string product_;
  std::string platform_;
  std::string currentVersion_;
  std::string build_;
  const base::Clock* clock_;
  std::function<void(std::string_view)> log_;

  mutable std::mutex mu_;
  std::optional<Snapshot> current_;  // guarded by mu_
};

// A manager seeded from the cache file (an empty path: no cache). The cached snapshot's
// update decision is made anew for current_version, and its domains go to the merger. log
// gets a failed save of the cache (which no caller sees); it may be empty.
std::shared_ptr<Manager> NewManager(std::shared_ptr<Fetcher> fetcher, std::shared_ptr<api::DomainMerger> merger,
                                    std::string cache_path, std::string product, std::string platform,
                                    std::string current_version, std::string build,
                                    const base::Clock& clock = base::RealClock(),
                                    std::function<void(std::string_view)> log = {});

}  // namespace ormel::appconfig
