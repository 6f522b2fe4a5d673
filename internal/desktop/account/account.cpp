/*
 * Puts the commerce, page and reporting features into the App's dependencies and starts reporting.
 */
#include "internal/desktop/account/account.h"

#include "internal/desktop/account/account_pages.h"
#include "internal/desktop/account/commerce.h"
#include "internal/desktop/account/reporting.h"

namespace ormel::desktop::account {

void Install(AppDeps& deps, ReportingOptions reporting) {
  InstallCommerce(deps);
  InstallAccountPages(deps);
  InstallReporting(deps, std::move(reporting));
}

base::Error InitializeReporting(App& app) {
  ReportingFeature* r = app.Reporting();
  // An App without the reporting feature gives no error, so callers need not check.
  return r ? r->InitializeReporting() : base::Error{};
}

}  // namespace ormel::desktop::account
