// Account services of the App, over the connection core and the backend client. Each service is a
// type of its own in this folder; Install wires them all into the App's seams.
#pragma once

#include "internal/desktop/account/reporting.h"
#include "internal/desktop/app.h"

namespace ormel::desktop::account {

// Adds the account services to the App: after connection::Install, whose core some of them read.
void Install(AppDeps& deps, ReportingOptions reporting = {});

// The entry's set-up of analytics and crash reporting over an App with the account services;
// nothing without them.
base::Error InitializeReporting(App& app);

}  // namespace ormel::desktop::account
