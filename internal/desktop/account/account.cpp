#include "internal/desktop/account/account.h"

namespace ormel::desktop::account {

void Install(AppDeps& deps) { (void)deps; }

}  // namespace ormel::desktop::account
