#pragma once
// The backend's configuration service as the manager's Fetcher.

#include <string_view>

#include "internal/api/service_config.h"
#include "internal/appconfig/manager.h"

namespace ormel::appconfig {

class ServiceFetcher : public Fetcher {
 public:
  explicit ServiceFetcher(api::ConfigService service) : service_(std::move(service)) {}
  // The reply decoded tolerantly; a reply that is not a JSON object is an error.
  base::Result<AppConfigResponse> FetchAppConfig(const base::Context& ctx, std::string_view build) override;

 private:
  api::ConfigService service_;
};

}  // namespace ormel::appconfig
