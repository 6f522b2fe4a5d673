#include "internal/desktop/account/account.h"

#include "internal/desktop/account/account_pages.h"
#include "internal/desktop/account/commerce.h"

namespace ormel::desktop::account {

void Install(AppDeps& deps) {
  InstallCommerce(deps);
  InstallAccountPages(deps);
}

}  // namespace ormel::desktop::account
