/*
 * Has the service decode its reply straight into a local document, which is handed back only when
 * the call reports no error.
 */
#include "internal/appconfig/config_fetcher.h"

namespace ormel::appconfig {

base::Result<AppConfigResponse> ServiceFetcher::FetchAppConfig(const base::Context& ctx, std::string_view build) {
  AppConfigResponse doc;
  if (base::Error e = service_.FetchAppConfig(ctx, build, api::ReplyTarget::Into(doc))) return base::Fail(e);
  return doc;
}

}  // namespace ormel::appconfig
